#pragma once

#include <utility>

namespace kalvuna::test {

// Puts a stand-in into one of the program's seams (a pointer to the system call it makes) for
// the life of the guard, then gives the seam back whatever it held before, so guards nest and
// no test retypes the call it replaced.
template <typename Pointer> class StandIn {
public:
    StandIn(Pointer &seam, Pointer standIn) : seam_(seam), saved_(std::exchange(seam, standIn)) {}
    ~StandIn() { seam_ = saved_; }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

private:
    Pointer &seam_;
    Pointer saved_;
};

} // namespace kalvuna::test
