#pragma once
// The error value every fallible operation returns: a message plus the chain
// of causes below it. Callers add context as the error rises; the top level
// shows "message: cause: cause".
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, const Error& cause) : message_(std::move(message)) {
        causes_.reserve(cause.causes_.size() + 1);
        causes_.push_back(cause.message_);
        causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
    }
    Error(std::string message, std::string cause) : message_(std::move(message)) {
        causes_.push_back(std::move(cause));
    }

    const std::string& message() const { return message_; }
    // Outermost first, deepest last.
    const std::vector<std::string>& causes() const { return causes_; }

    // A new error whose message is `outer` and whose first cause is this one.
    Error context(std::string outer) const { return Error(std::move(outer), *this); }

    // "message: cause1: cause2"
    std::string display() const {
        std::string text = message_;
        for (const auto& cause : causes_) {
            text += ": ";
            text += cause;
        }
        return text;
    }

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, const Error& cause) {
    return std::unexpected(Error(std::move(message), cause));
}
inline std::unexpected<Error> fail(std::string message, std::string cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

// Adds context to the error of a failed result, passing a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (result) return result;
    return std::unexpected(result.error().context(std::move(outer)));
}

}  // namespace qv
