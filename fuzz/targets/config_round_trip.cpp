// The writer of "tavix.conf" against its reader: every value the writer
// accepts reads back identical, through the same path a load takes
// (key=value reader, environment, binder).
//
// Input: the six values, NUL between them, in the file's order (identifier,
// activation code, id, connection string, peripherals, token), then
// optionally key=value lines that stand before a written line. The
// peripheral entries are separated by 0x01 bytes.
//
// Invariants besides "no crash, no sanitizer report":
//   - a line the line writer returns reads back as exactly its value, alone
//     and after any earlier lines;
//   - the line writer accepts every value without '#', and every value
//     without quote characters (short enough and without NUL);
//   - a file the file writer returns holds the six lines in order, and loads
//     and binds to the values given (the id as written);
//   - the file writer accepts every set of values the line writer accepts
//     whose peripheral list survives the join.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "config/binding.h"
#include "config/config_file.h"
#include "config/dotenv.h"
#include "config/environment.h"
#include "config/text.h"
#include "fuzz_support.h"

namespace {

using namespace tavix::config;
using tavix::fuzz::shown;

constexpr std::array<std::string_view, 6> kNames = {
    "TAVIX_IDENTIFIER",        "TAVIX_ACTIVATION_CODE", "TAVIX_TAVIX_ID",
    "TAVIX_CONNECTION_STRING", "TAVIX_PERIPHERALS",     "TAVIX_TOKEN",
};

bool lineWriterMustAccept(std::string_view name, std::string_view value)
{
    if (value.find('\0') != std::string_view::npos)
        return false;
    // Escaping may double each byte; two quotes and the name around it.
    if (name.size() + 1 + 2 * value.size() + 2 + 1 > kMaxLineBytes)
        return false;
    const bool hash = value.find('#') != std::string_view::npos;
    const bool quotes = value.find_first_of("\"'") != std::string_view::npos;
    return !hash || !quotes;
}

// Whether the line writer accepts the value.
bool checkLine(std::string_view name, std::string_view value, std::string_view earlierLines)
{
    const auto line = formatDotenvLine(name, value);
    if (!line) {
        FUZZ_CHECK(!lineWriterMustAccept(name, value), "refused " + shown(value));
        return false;
    }
    FUZZ_CHECK(line->starts_with(std::string(name) + "="), shown(*line));
    FUZZ_CHECK(line->find('\n') == std::string::npos, shown(*line));
    FUZZ_CHECK(line->size() + 1 <= kMaxLineBytes, "over-long line");

    const auto alone = parseDotenv(*line + "\n");
    FUZZ_CHECK(alone.has_value(), alone.error().text());
    FUZZ_CHECK(alone->size() == 1 && alone->begin()->first == name && alone->begin()->second == value,
               shown(*line) + " does not read back as " + shown(value));

    // After earlier lines that read (whatever names they assign).
    if (earlierLines.empty())
        return true;
    std::string file(earlierLines);
    if (!file.ends_with('\n'))
        file += '\n';
    if (!parseDotenv(file))
        return true;
    file += *line;
    file += '\n';
    const auto after = parseDotenv(file);
    FUZZ_CHECK(after.has_value(), after.error().text());
    const auto it = after->find(name);
    FUZZ_CHECK(it != after->end() && it->second == value,
               shown(*line) + " after earlier lines reads as " + shown(it == after->end() ? "" : it->second));
    return true;
}

std::string join(const std::vector<std::string>& entries)
{
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            joined += ',';
        joined += entries[i];
    }
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto fields = tavix::fuzz::splitFields(tavix::fuzz::asText(data, size));
    std::array<std::string, 6> values;
    for (std::size_t i = 0; i < values.size() && i < fields.size(); ++i)
        values[i] = std::string(fields[i]);
    const std::string_view earlierLines = fields.size() > 6 ? fields[6] : std::string_view{};

    std::vector<std::string> peripherals;
    if (!values[4].empty())
        for (std::string_view entry : tavix::fuzz::splitFields(values[4], '\x01'))
            peripherals.emplace_back(entry);
    const std::string joined = join(peripherals);

    bool linesAccepted = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string_view value = i == 4 ? std::string_view(joined) : std::string_view(values[i]);
        linesAccepted = checkLine(kNames[i], value, earlierLines) && linesAccepted;
    }

    const auto content = formatConfigFile(values[0], values[1], values[2], values[3], peripherals, values[5]);
    const bool listSurvives =
        std::ranges::none_of(peripherals, [](const std::string& e) { return e.find(',') != std::string::npos; }) &&
        (peripherals.empty() || !text::isBlank(joined));
    if (!content) {
        FUZZ_CHECK(!(linesAccepted && listSurvives), "refused: " + content.error().text());
        return 0;
    }

    // Six lines, in order.
    std::size_t start = 0;
    for (std::string_view name : kNames) {
        const std::size_t feed = content->find('\n', start);
        FUZZ_CHECK(feed != std::string::npos, shown(*content));
        FUZZ_CHECK(std::string_view(*content).substr(start).starts_with(std::string(name) + "="), shown(*content));
        start = feed + 1;
    }
    FUZZ_CHECK(start == content->size(), "more than six lines: " + shown(*content));

    // Loaded over an environment that already holds other values, and bound.
    const auto file = parseDotenv(*content);
    FUZZ_CHECK(file.has_value(), file.error().text());
    Environment environment(
        {{"TAVIX_CORE_API_URL", "http://127.0.0.1/api"}, {"TAVIX_TOKEN", "older"}, {"TAVIX_PERIPHERALS", "a,b"}});
    environment.setAll(*file);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto value = environment.get(kNames[i]);
        FUZZ_CHECK(value.has_value(), std::string(kNames[i]));
        FUZZ_CHECK(*value == (i == 4 ? joined : values[i]), std::string(kNames[i]) + " reads back as " + shown(*value));
    }
    if (parseIntegerLiteral(values[2])) {
        const auto config = bindConfig(environment);
        FUZZ_CHECK(config.has_value(), config.error().text());
        FUZZ_CHECK(config->Identifier == values[0] && config->ActivationCode == values[1] &&
                       config->ConnectionString == values[3] && config->Token == values[5],
                   "a text field binds differently");
        FUZZ_CHECK(config->TavixId == *parseIntegerLiteral(values[2]), "the id binds differently");
        FUZZ_CHECK(config->Peripherals == peripherals, "the peripheral list binds differently: " + shown(joined));
    }
    return 0;
}
