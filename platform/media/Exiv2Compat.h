#pragma once

// The few exiv2 names that changed between 0.27 (Debian's) and 0.28, in one place, so that the
// encoder builds with both. Only this header and PostFactsEmbedding.cpp include exiv2.

#pragma GCC diagnostic push
// 0.27's headers still hand out std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <QtGlobal>

namespace kalvuna::exiv2 {

#if EXIV2_TEST_VERSION(0, 28, 0)
using Error = Exiv2::Error;
inline const Exiv2::byte *DataOf(const Exiv2::DataBuf &buffer)
{
    return buffer.c_data();
}
inline qsizetype SizeOf(const Exiv2::DataBuf &buffer)
{
    return qsizetype(buffer.size());
}
#else
using Error = Exiv2::AnyError;
inline const Exiv2::byte *DataOf(const Exiv2::DataBuf &buffer)
{
    return buffer.pData_;
}
inline qsizetype SizeOf(const Exiv2::DataBuf &buffer)
{
    return qsizetype(buffer.size_);
}
#endif

} // namespace kalvuna::exiv2

#pragma GCC diagnostic pop
