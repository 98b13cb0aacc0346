#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace kalvuna {

// Why something did not come about: the errno value of the system call that failed, or the
// message the user is shown, or both.
struct Reason {
    // 0 where no system call failed.
    int error = 0;
    // Empty where the caller words it.
    QString message{};
};

// What a step gave that its caller branches on: the value, or the reason it has none. A failure
// that ends a command is thrown as a Failure instead.
template <typename T = void> class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Reason reason) : state_(std::in_place_index<1>, std::move(reason)) {}

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }
    // Only of an outcome that is Ok.
    const T &Value() const & { return std::get<0>(state_); }
    T &&Value() && { return std::get<0>(std::move(state_)); }
    // Only of an outcome that is not Ok.
    const Reason &Why() const { return std::get<1>(state_); }
    // The errno value of the failure; 0 when Ok.
    int Error() const { return Ok() ? 0 : Why().error; }

private:
    std::variant<T, Reason> state_;
};

// A step that gives nothing but its success.
template <> class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(Reason reason) : reason_(std::move(reason)) {}
    // An errno value as a system call reports it: 0 is success.
    static Outcome FromError(int error) { return error == 0 ? Outcome() : Outcome(Reason{error}); }

    bool Ok() const { return !reason_; }
    explicit operator bool() const { return Ok(); }
    const Reason &Why() const { return reason_.value(); }
    int Error() const { return reason_ ? reason_->error : 0; }

private:
    std::optional<Reason> reason_;
};

} // namespace kalvuna
