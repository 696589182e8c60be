// The host command lines that carry ids and names from outside the agent
// (the USB listing, hot-plug events, tavix.conf) into a shell.
//
// Input: four values, NUL between them: vendor id, product id, print queue,
// file name.
//
// Invariant besides "no crash, no sanitizer report": read by the word rules
// of a POSIX shell (quotes, backslashes, blanks, operators, expansions), each
// line is exactly the command it is meant to be, each outside value one
// literal word, with no expansion, operator or comment coming from a value.
// Values holding NUL cannot reach a shell intact and are left out.

#include <optional>
#include <string>
#include <vector>

#include "base/shell.h"
#include "fuzz_support.h"
#include "peripheral/host_commands.h"

namespace {

using tavix::fuzz::shown;

struct Word {
    std::string text;
    bool operatorToken = false;
};

bool isOperator(char c)
{
    return c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')';
}

// Splits a line into words and operators as a POSIX shell does, refusing
// (nothing) anything that would expand: '$', '`', globbing characters, '~'
// or '#' at a word's start, all outside quotes.
std::optional<std::vector<Word>> shellWords(std::string_view line)
{
    std::vector<Word> words;
    std::string current;
    bool inWord = false;
    auto finish = [&] {
        if (inWord)
            words.push_back({current, false});
        current.clear();
        inWord = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            finish();
        } else if (isOperator(c)) {
            finish();
            words.push_back({std::string(1, c), true});
        } else if (c == '\'') {
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            current.append(line.substr(i + 1, close - i - 1));
            inWord = true;
            i = close;
        } else if (c == '"') {
            // Only plain text in double quotes: the lines use none.
            return std::nullopt;
        } else if (c == '\\') {
            if (i + 1 == line.size() || line[i + 1] == '\n')
                return std::nullopt;
            current += line[++i];
            inWord = true;
        } else if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || (!inWord && (c == '~' || c == '#'))) {
            return std::nullopt;
        } else {
            current += c;
            inWord = true;
        }
    }
    finish();
    return words;
}

void checkLine(const std::string& line, const std::vector<Word>& expected)
{
    const auto words = shellWords(line);
    FUZZ_CHECK(words.has_value(), shown(line) + " does not read as plain words");
    bool same = words->size() == expected.size();
    for (std::size_t i = 0; same && i < expected.size(); ++i)
        same = (*words)[i].text == expected[i].text && (*words)[i].operatorToken == expected[i].operatorToken;
    FUZZ_CHECK(same, shown(line) + " reads as other words");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto fields = tavix::fuzz::splitFields(tavix::fuzz::asText(data, size));
    std::string values[4];
    for (std::size_t i = 0; i < 4 && i < fields.size(); ++i)
        values[i] = std::string(fields[i]);

    // One value alone, whatever it holds (but NUL).
    checkLine(tavix::base::shellQuote(values[0]), {{values[0]}});

    checkLine(tavix::peripheral::commands::productNameLine(values[0], values[1]), {{"lsusb"},
                                                                                   {"-v"},
                                                                                   {"-d"},
                                                                                   {values[0] + ":" + values[1]},
                                                                                   {"|", true},
                                                                                   {"grep"},
                                                                                   {"iProduct"},
                                                                                   {"|", true},
                                                                                   {"sed"},
                                                                                   {"s/.*[0-9] //"}});
    checkLine(tavix::peripheral::commands::printJobLine(values[2], values[3]),
              {{"lpr"}, {"-P"}, {values[2]}, {values[3]}});
    return 0;
}
