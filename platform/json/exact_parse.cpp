// Boost.JSON 1.81's parser may round a decimal one unit in the last place off; stored dates and
// version numbers must read back exactly, so numbers are converted here from their own text.

#include <charconv>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "platform/json/json.hpp"

namespace velmora::json {

namespace {

class ExactHandler {
public:
    // Set for documents whose number texts are kept: each number's characters in document order,
    // and an object that names a member twice is refused.
    std::vector<std::string>* numberTexts = nullptr;
    std::vector<std::unordered_set<std::string>> openObjectKeys;
    std::string key;

    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    boost::json::value_stack stack;
    std::string number;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&)
    {
        if (numberTexts != nullptr) {
            openObjectKeys.emplace_back();
        }
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&)
    {
        if (numberTexts != nullptr) {
            openObjectKeys.pop_back();
        }
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&)
    {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&)
    {
        if (numberTexts != nullptr) {
            key.append(s.data(), s.size());
        }
        stack.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec)
    {
        if (numberTexts != nullptr) {
            key.append(s.data(), s.size());
            // Boost.JSON keeps only one of two equal names; a reader must not guess which.
            if (!openObjectKeys.back().insert(std::move(key)).second) {
                ec = boost::json::error::syntax;
                return false;
            }
            key.clear();
        }
        stack.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&)
    {
        stack.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&)
    {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&)
    {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&)
    {
        keepNumber(s);
        number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&)
    {
        keepNumber(s);
        number.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view s, boost::system::error_code&)
    {
        number.append(s.data(), s.size());
        if (numberTexts != nullptr) {
            numberTexts->push_back(number);
        }
        double exact = d;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out-of-range text keeps the parser's own value (an infinity or zero).
        if (ec != std::errc() || end != number.data() + number.size()) {
            exact = d;
        }
        number.clear();
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&)
    {
        stack.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&)
    {
        stack.push_null();
        return true;
    }
    void keepNumber(boost::json::string_view last)
    {
        if (numberTexts != nullptr) {
            numberTexts->push_back(number);
            numberTexts->back().append(last.data(), last.size());
        }
    }

    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

namespace {

boost::json::value parseWith(std::string_view text, std::vector<std::string>* numberTexts)
{
    boost::json::basic_parser<ExactHandler> parser(boost::json::parse_options{});
    parser.handler().stack.reset();
    parser.handler().numberTexts = numberTexts;
    boost::system::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) {
        throw DecodeError(DecodeErrorKind::invalidJson, "");
    }
    return parser.handler().stack.release();
}

// Pairs each number value with its text: objects keep their members in document order and no
// name twice, so a walk in member order meets the numbers in the order the parser saw them.
void indexNumbers(const boost::json::value& value, std::vector<std::string>& texts, std::size_t& next,
                  std::unordered_map<const boost::json::value*, std::string>& index)
{
    switch (value.kind()) {
    case boost::json::kind::object:
        for (const auto& member : value.get_object()) {
            indexNumbers(member.value(), texts, next, index);
        }
        break;
    case boost::json::kind::array:
        for (const auto& element : value.get_array()) {
            indexNumbers(element, texts, next, index);
        }
        break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        if (next < texts.size()) {
            index.emplace(&value, std::move(texts[next]));
        }
        ++next;
        break;
    default: break;
    }
}

}  // namespace

boost::json::value parse(std::string_view text) { return parseWith(text, nullptr); }

NumberTextDocument::NumberTextDocument(std::string_view text)
{
    std::vector<std::string> texts;
    root_ = parseWith(text, &texts);
    std::size_t next = 0;
    indexNumbers(root_, texts, next, numberTexts_);
    if (next != texts.size()) {
        throw DecodeError(DecodeErrorKind::invalidJson, "");
    }
}

std::optional<std::string_view> NumberTextDocument::numberText(const boost::json::value& number) const
{
    auto found = numberTexts_.find(&number);
    if (found == numberTexts_.end()) {
        return std::nullopt;
    }
    return std::string_view(found->second);
}

}  // namespace velmora::json
