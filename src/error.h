// Errors as values: every operation that can fail returns a Result or a Status,
// and only the driver turns the first error into the fatal log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct Error {
    std::string Message;
};

// Either a value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() { return *std::get_if<0>(&state_); }
    const T& value() const { return *std::get_if<0>(&state_); }
    const Error& error() const { return *std::get_if<1>(&state_); }

private:
    std::variant<T, Error> state_;
};

// Success (no value) or an error.
using Status = std::optional<Error>;

// "OPERATION PATH: system error text in lower case", e.g.
// "open in.mid: no such file or directory".
Error fileError(std::string_view operation, std::string_view path, int errorNumber);
