#pragma once
// An error a caller can branch on: the kind says what happened, the text is what the user
// reads. Only results whose callers decide something from the failure carry one; the others
// keep a plain text.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kestan::core {

// Add a kind only where some caller branches on it.
enum class ErrorKind {
    invalid,   // the input can never succeed: asking again with it fails the same way
    conflict,  // the input clashes with something that can be chosen anew (an upload form's boundary)
};

struct [[nodiscard]] Error {
    ErrorKind kind = ErrorKind::invalid;
    std::string text;

    bool is(ErrorKind k) const { return kind == k; }

    // The text as shown, for checking what the user reads; decisions go by the kind.
    friend bool operator==(const Error& e, std::string_view shown) { return e.text == shown; }
    friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }
};

// Functions returning a Result are [[nodiscard]] one by one: an alias cannot carry the mark.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failure(ErrorKind kind, std::string text) {
    return std::unexpected(Error{kind, std::move(text)});
}

}  // namespace kestan::core
