/*
 * Turns configuration keys with values written as JSON text into a checked client Config.
 * insert_json5 chooses how to read the value by its key, ValueReader walks the text once with a
 * single cursor, and a field is assigned only after its whole value was read and checked, so a
 * refused value leaves the Config as it was. build_client_config takes the same route: it quotes
 * its plain strings with json_quote and inserts them, so a caller's endpoints meet the same checks
 * as any other value.
 */
#include "transport/zenoh/config.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace qelt_core::transport::zenoh {
namespace {

// Reads the few JSON value forms the configuration keys take. A deliberately small reader:
// the configuration texts are produced by this program, and anything else is refused.
class ValueReader {
public:
    // Keeps only a view, so the text must outlive the reader. The cursor never goes back, so one
    // reader serves one value.
    explicit ValueReader(std::string_view text) : text_(text) {}

    Result<std::string> string_value() {
        skip_space();
        auto s = read_string();
        if (!s) return s;
        // A value must be the whole text: space around it is skipped, but a second string after
        // the first is refused.
        if (auto end = expect_end(); !end) return fail(end.error());
        return s;
    }

    Result<std::vector<std::string>> string_array() {
        std::vector<std::string> out;
        skip_space();
        if (!take('[')) return fail(error("expected an array of strings"));
        skip_space();
        // The empty array is accepted only here. Inside the loop a string must follow each comma,
        // so ["a",] is refused.
        if (take(']')) return finish(std::move(out));
        while (true) {
            skip_space();
            auto s = read_string();
            if (!s) return fail(s.error());
            out.push_back(std::move(*s));
            skip_space();
            if (take(',')) continue;
            if (take(']')) return finish(std::move(out));
            return fail(error("expected ',' or ']' in the array"));
        }
    }

    Result<bool> boolean() {
        skip_space();
        bool value;
        // This tests only the beginning of the text. A word such as "trueish" gets past it and is
        // refused by expect_end, which finds "ish" left over.
        if (text_.substr(pos_).starts_with("true")) {
            value = true;
            pos_ += 4;
        } else if (text_.substr(pos_).starts_with("false")) {
            value = false;
            pos_ += 5;
        } else {
            return fail(error("expected true or false"));
        }
        if (auto end = expect_end(); !end) return fail(end.error());
        return value;
    }

private:
    template <typename T>
    Result<T> finish(T value) {
        if (auto end = expect_end(); !end) return fail(end.error());
        return value;
    }

    CoreError error(std::string_view what) const { return CoreError::zenoh(std::string(what)); }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Moves the cursor only on a match, so callers can try one character after another at the same
    // position.
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    Status expect_end() {
        skip_space();
        if (pos_ != text_.size()) return fail(error("unexpected text after the value"));
        return {};
    }

    // Writes one code point as one to four bytes; U+00E9, for example, becomes C3 A9. The caller
    // has already refused lone surrogates, and a joined pair reaches at most 0x10FFFF, so four
    // bytes are enough.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    Result<std::uint32_t> hex4() {
        // Checking for all four digits at once lets the loop below read without a bounds test of
        // its own.
        if (pos_ + 4 > text_.size()) return fail(error("truncated \\u escape"));
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail(error("invalid \\u escape"));
        }
        return v;
    }

    Result<std::string> read_string() {
        if (!take('"')) return fail(error("expected a string"));
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return out;
            // The cast matters where char is signed: without it, the bytes of a non-ASCII UTF-8
            // character would be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail(error("control character in a string"));
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // A text that ends right after a backslash is reported as unterminated.
            if (pos_ >= text_.size()) break;
            const char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return fail(cp.error());
                    std::uint32_t code = *cp;
                    if (code >= 0xD800 && code < 0xDC00) {
                        if (!take('\\') || !take('u')) return fail(error("unpaired surrogate"));
                        auto low = hex4();
                        if (!low) return fail(low.error());
                        if (*low < 0xDC00 || *low >= 0xE000) return fail(error("unpaired surrogate"));
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return fail(error("unpaired surrogate"));
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return fail(error("invalid escape in a string"));
            }
        }
        return fail(error("unterminated string"));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Puts the key in front of the reader's reason. Those reasons are fixed texts that do not quote
// the value, which keeps a malformed password out of the message; a new reason should do the same.
CoreError insertion_error(std::string_view key, const CoreError& cause) {
    return CoreError::zenoh(fmt::format("invalid value for configuration key '{}': {}", key, cause.detail()));
}

// An endpoint must at least read as "protocol/address"; which protocols can be used is
// decided when connecting, so that one unusable entry does not block the others.
Status check_endpoint_syntax(std::string_view endpoint) {
    // Only the first slash counts, and both sides of it must be non-empty: "tcp", "/host" and
    // "tcp/" are refused, while further slashes belong to the address.
    const auto slash = endpoint.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == endpoint.size()) {
        return fail(CoreError::zenoh(fmt::format("invalid endpoint '{}': expected <protocol>/<address>", endpoint)));
    }
    return {};
}

}  // namespace

Status Config::insert_json5(std::string_view key, std::string_view json5_value) {
    ValueReader reader(json5_value);
    if (key == "mode") {
        auto v = reader.string_value();
        if (!v) return fail(insertion_error(key, v.error()));
        if (*v != "client") {
            return fail(CoreError::zenoh(fmt::format("unsupported mode '{}': only client mode is available", *v)));
        }
        mode = std::move(*v);
        return {};
    }
    if (key == "connect/endpoints") {
        auto v = reader.string_array();
        if (!v) return fail(insertion_error(key, v.error()));
        // The whole list is checked before it is stored, so one malformed entry refuses all of it
        // and the earlier endpoints stay. A good list replaces them rather than adding to them.
        for (const auto& endpoint : *v) {
            if (auto ok = check_endpoint_syntax(endpoint); !ok) return ok;
        }
        connect_endpoints = std::move(*v);
        return {};
    }
    if (key == "scouting/multicast/enabled") {
        auto v = reader.boolean();
        if (!v) return fail(insertion_error(key, v.error()));
        scouting_multicast_enabled = *v;
        return {};
    }
    // These three keys take any string, and their content is not examined here.
    if (key == "transport/auth/usrpwd/user" || key == "transport/auth/usrpwd/password" ||
        key == "transport/link/tls/root_ca_certificate") {
        auto v = reader.string_value();
        if (!v) return fail(insertion_error(key, v.error()));
        if (key == "transport/auth/usrpwd/user") usrpwd_user = std::move(*v);
        else if (key == "transport/auth/usrpwd/password") usrpwd_password = std::move(*v);
        else tls_root_ca_certificate = std::move(*v);
        return {};
    }
    // An unknown key is an error, so a misspelled one is noticed instead of being silently
    // ignored.
    return fail(CoreError::zenoh(fmt::format("unknown configuration key '{}'", key)));
}

std::string json_quote(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond it.
    out.reserve(text.size() + 2);
    json::append_escaped(out, text);
    return out;
}

Result<Config> build_client_config(std::span<const std::string> endpoints, std::string_view username,
                                   std::string_view password) {
    // Refused here because insert_json5 would accept an empty array, leaving a client with nothing
    // to connect to.
    if (endpoints.empty()) return fail(CoreError::zenoh("no router endpoints configured"));
    Config config;
    if (auto ok = config.insert_json5("mode", json_quote("client")); !ok) return fail(ok.error());

    std::string list;
    list.reserve(128);
    list.push_back('[');
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (i != 0) list.push_back(',');
        // Quoting escapes any quote or backslash in an endpoint, so it cannot end its string early
        // and change the list.
        list += json_quote(endpoints[i]);
    }
    list.push_back(']');
    if (auto ok = config.insert_json5("connect/endpoints", list); !ok) return fail(ok.error());
    if (auto ok = config.insert_json5("scouting/multicast/enabled", "false"); !ok) return fail(ok.error());

    // True when exactly one of the two is empty. With both empty the credential fields are left
    // untouched, and with both given they are inserted below.
    if (username.empty() != password.empty()) {
        return fail(CoreError::zenoh("incomplete usrpwd credentials: both username and password are required"));
    }
    if (!username.empty()) {
        if (auto ok = config.insert_json5("transport/auth/usrpwd/user", json_quote(username)); !ok) return fail(ok.error());
        if (auto ok = config.insert_json5("transport/auth/usrpwd/password", json_quote(password)); !ok) {
            return fail(ok.error());
        }
    }
    return config;
}

}  // namespace qelt_core::transport::zenoh
