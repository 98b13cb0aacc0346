#pragma once

// The few exiv2 names that changed between 0.27 (Debian's) and 0.28, in one place, so that the
// encoder builds with both. Only this header and PostFactsEmbedding.cpp include exiv2.

#pragma GCC diagnostic push
// 0.27's headers still hand out std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <QtGlobal>

#include <memory>

namespace kalvuna::exiv2 {

#if EXIV2_TEST_VERSION(0, 28, 0)
using Error = Exiv2::Error;
// A new value of the type; 0.28 hands out a UniquePtr, 0.27 a std::auto_ptr.
inline std::unique_ptr<Exiv2::Value> NewValue(Exiv2::TypeId type)
{
    return Exiv2::Value::create(type);
}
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
inline std::unique_ptr<Exiv2::Value> NewValue(Exiv2::TypeId type)
{
    return std::unique_ptr<Exiv2::Value>(Exiv2::Value::create(type).release());
}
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
