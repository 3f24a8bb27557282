#include "trust/lenient_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qv/core/utf.hpp"

namespace qv::viewer {
namespace {

using json::Json;

// As deep as the strict reader goes, so that both read every text it takes
// alike; each level costs a frame of this reader's stack, and hostile
// nesting goes no deeper.
constexpr std::size_t depth_limit = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.' || c == '_';
}

bool starts_value(char c) { return c == '{' || c == '[' || c == '"' || is_word(c); }

bool closes(char c) { return c == '}' || c == ']'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// A bare word as JSON would read it; null when it is no literal or number.
Json word_value(std::string_view word) {
    if (word == "true") return true;
    if (word == "false") return false;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    if (!word.starts_with('-')) {
        std::uint64_t unsigned_value = 0;
        if (auto [end, error] = std::from_chars(first, last, unsigned_value); error == std::errc() && end == last) {
            return unsigned_value;
        }
    } else {
        std::int64_t signed_value = 0;
        if (auto [end, error] = std::from_chars(first, last, signed_value); error == std::errc() && end == last) {
            return signed_value;
        }
    }
    // "nan" and "inf" read as numbers here but are none in JSON.
    double float_value = 0;
    if (auto [end, error] = std::from_chars(first, last, float_value);
        error == std::errc() && end == last && std::isfinite(float_value)) {
        return float_value;
    }
    return nullptr;
}

// Two values given for one key: the one both say, two lists joined, or
// nothing when they differ otherwise.
Json settle(Json first, Json second) {
    if (first == second) return first;
    if (first.is_array() && second.is_array()) {
        auto& joined = *first.get_ptr<Json::array_t*>();
        for (Json& element : *second.get_ptr<Json::array_t*>()) joined.push_back(std::move(element));
        return first;
    }
    return nullptr;
}

class LenientReader {
public:
    explicit LenientReader(std::string_view text) : text_(text) {}

    Json document() {
        while (!at_end() && !starts_value(peek())) ++pos_;
        if (at_end()) return nullptr;
        return value(0);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Passes over the commas, colons and anything else before the next value,
    // and says whether the container ends there: at the end of the text, or
    // at a closing bracket (its own passed over, an enclosing one's left to
    // close that one).
    bool closed(char own) {
        while (!at_end() && !starts_value(peek()) && !closes(peek())) ++pos_;
        if (at_end()) return true;
        if (!closes(peek())) return false;
        if (peek() == own) ++pos_;
        return true;
    }

    Json value(std::size_t depth) {
        const char c = peek();
        if (c == '{' || c == '[') {
            if (depth >= depth_limit) {
                skip_container();
                return nullptr;
            }
            return c == '{' ? object(depth) : array(depth);
        }
        if (c == '"') {
            auto text = string();
            return text ? Json(std::move(*text)) : Json(nullptr);
        }
        return word_value(word());
    }

    Json array(std::size_t depth) {
        Json list = Json::array();
        auto& elements = *list.get_ptr<Json::array_t*>();
        ++pos_;
        while (!closed(']')) elements.push_back(value(depth + 1));
        return list;
    }

    Json object(std::size_t depth) {
        Json result = Json::object();
        // Appended without the ordered map's search for each key: the keys
        // so far are found through `seen`, so a long object costs no more
        // than its length.
        auto& members = static_cast<Json::object_t::Container&>(*result.get_ptr<Json::object_t*>());
        std::map<std::string, std::size_t, std::less<>> seen;
        ++pos_;
        while (!closed('}')) {
            if (peek() == '{' || peek() == '[') {
                (void)value(depth + 1);  // a value where a key belongs names nothing
                continue;
            }
            std::optional<std::string> key = peek() == '"' ? string() : std::optional<std::string>(word());
            while (!at_end() && is_space(peek())) ++pos_;
            if (!at_end() && peek() == ':') ++pos_;
            while (!at_end() && is_space(peek())) ++pos_;
            Json member = nullptr;
            if (!at_end() && starts_value(peek())) member = value(depth + 1);
            if (!key) continue;
            if (auto known = seen.find(*key); known != seen.end()) {
                Json& kept = members[known->second].second;
                kept = settle(std::move(kept), std::move(member));
                continue;
            }
            seen.emplace(*key, members.size());
            members.emplace_back(std::move(*key), std::move(member));
        }
        return result;
    }

    // The string at the quote, its escapes read; nothing when it is no
    // UTF-8 text once read. Cut short, it runs to the end.
    std::optional<std::string> string() {
        std::string out;
        bool whole = true;
        ++pos_;
        while (!at_end() && peek() != '"') {
            const char c = text_[pos_++];
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) break;
            const char escaped = text_[pos_++];
            switch (escaped) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto unit = code_unit();
                if (!unit) {
                    whole = false;
                    break;
                }
                std::uint32_t code = *unit;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    // A high surrogate needs its low half right after it.
                    std::optional<std::uint32_t> low;
                    if (text_.substr(pos_).starts_with("\\u")) {
                        pos_ += 2;
                        low = code_unit();
                    }
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                        whole = false;
                        break;
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    whole = false;
                    break;
                }
                append_utf8(out, code);
                break;
            }
            default: out.push_back(escaped); break;  // '"', '\\', '/', and any stray one as written
            }
        }
        if (!at_end()) ++pos_;  // the closing quote
        if (!whole || !is_valid_utf8(out)) return std::nullopt;
        return out;
    }

    // The four hex digits after "\u"; nothing when they are not there.
    std::optional<std::uint32_t> code_unit() {
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end() || hex_digit(peek()) < 0) return std::nullopt;
            unit = unit * 16 + static_cast<std::uint32_t>(hex_digit(text_[pos_++]));
        }
        return unit;
    }

    std::string word() {
        const std::size_t start = pos_;
        while (!at_end() && is_word(peek())) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // Passes over a value nested too deep, brackets counted and strings
    // skipped, without a frame per level.
    void skip_container() {
        std::size_t open = 0;
        while (!at_end()) {
            const char c = text_[pos_++];
            if (c == '"') {
                while (!at_end() && peek() != '"') pos_ += peek() == '\\' ? 2 : 1;
                if (!at_end()) ++pos_;
            } else if (c == '{' || c == '[') {
                ++open;
            } else if (closes(c) && --open == 0) {
                return;
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

json::Json read_json_leniently(std::string_view text) { return LenientReader(text).document(); }

}  // namespace qv::viewer
