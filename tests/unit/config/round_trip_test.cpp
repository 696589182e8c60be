// Random values through the writer and back through the reader: each value
// reads back identical or is refused, and refused only when no form can
// carry it (a '#' together with a quote character).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/binding.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "config/dotenv.h"
#include "support/scratch_dir.h"

namespace tavix::config {
namespace {

// Every draw goes through one engine, so adding or reordering calls changes all later values. The
// engine's sequence is fixed by the standard but the distribution's is not, so a seed may give
// other values with another standard library.
class ValueGenerator {
public:
    explicit ValueGenerator(std::uint32_t seed) : random_(seed) {}

    std::string value(bool withCommas)
    {
        // Mostly the characters the file rules treat specially.
        static const std::string kTroublesome = "$#\"'\\\n\r {}()_=:AZ09az";
        const std::size_t length = pick(0, 16);
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            // Kinds 0 to 6 draw a troublesome character and 7 a comma if wanted; without commas, 7
            // joins 8 and 9 in drawing a random byte. That byte can itself be a comma, so
            // withCommas = false makes commas rare, not impossible.
            const std::size_t kind = pick(0, 9);
            if (kind < 7)
                out += kTroublesome[pick(0, kTroublesome.size() - 1)];
            else if (kind < 8 && withCommas)
                out += ',';
            else
                out += static_cast<char>(pick(1, 255));  // any byte but NUL
        }
        return out;
    }

    std::vector<std::string> list()
    {
        // Up to three entries, any of which may be empty or contain a comma, which a
        // comma-separated list cannot carry.
        std::vector<std::string> entries(pick(0, 3));
        for (auto& entry : entries)
            entry = value(true);
        return entries;
    }

    // Both ends are included, and low must not exceed high.
    std::size_t pick(std::size_t low, std::size_t high)
    {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

private:
    std::mt19937 random_;
};

bool hasHashAndQuote(std::string_view s)
{
    return s.find('#') != s.npos && s.find_first_of("\"'") != s.npos;
}

// An empty list and a list of one empty entry both give an empty string, so the joined text cannot
// tell them apart.
std::string join(const std::vector<std::string>& entries)
{
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += (i ? "," : "") + entries[i];
    return out;
}

// Blank in any reading: ASCII white space, or bytes that may form a
// non-ASCII blank.
bool mayBeBlank(std::string_view s)
{
    // Works on single bytes, so it errs towards true: bytes that form no valid character pass as
    // blank too. An empty string also counts as blank.
    return s.find_first_not_of(" \t\n\v\f\r\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f"
                               "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xc2\xe1"
                               "\xe2\xe3\x80\x9a\x81\x88\x89\xa8\xa9\xaf\x9f") == s.npos;
}

// The id is text here, as in the file, so that it can hold characters no number has. The members
// stand in the order of the writer's parameters.
struct Values {
    std::string identifier, code, id, connection;
    std::vector<std::string> peripherals;
    std::string token;
};

// Which refusals are allowed for these values.
bool refusalAllowed(const Values& v)
{
    const std::string joined = join(v.peripherals);
    for (const auto& entry : v.peripherals)
        if (entry.find(',') != entry.npos)
            return true;
    // A single empty entry joins to nothing and would read back as no entries at all. The empty
    // list itself does read back, so refusing it is not excused.
    if (!v.peripherals.empty() && mayBeBlank(joined))
        return true;
    // The peripherals are tested joined, because a '#' in one entry and a quote in another meet in
    // the same value: a# and 'b become a#,'b.
    for (const std::string* text : {&v.identifier, &v.code, &v.id, &v.connection, &joined, &v.token})
        if (hasHashAndQuote(*text))
            return true;
    return false;
}

Values randomValues(ValueGenerator& generator)
{
    // One troublesome field at a time, the others plain, and now and then
    // all of them at once.
    Values v{"dev-1", "CODE", "12", "amqp://h", {"0416abcd"}, "tok"};
    switch (generator.pick(0, 6)) {
    case 0:
        v.identifier = generator.value(false);
        break;
    case 1:
        v.code = generator.value(false);
        break;
    case 2:
        v.id = generator.value(false);
        break;
    case 3:
        v.connection = generator.value(false);
        break;
    case 4:
        v.peripherals = generator.list();
        break;
    case 5:
        v.token = generator.value(false);
        break;
    default:
        // A braced list is evaluated from left to right, so the order of the draws is fixed, which
        // it would not be for function arguments.
        v = {generator.value(false), generator.value(false), generator.value(false),
             generator.value(false), generator.list(),       generator.value(false)};
    }
    return v;
}

TEST(RoundTrip, ContentReadsBackOrIsRefusedForCause)
{
    ValueGenerator generator(20240611);
    int refused = 0;
    // Without these counts the loop would still pass if the generator stopped producing hard
    // values.
    int acceptedWithHashAndQuote = 0;
    for (int i = 0; i < 20000; ++i) {
        const Values v = randomValues(generator);
        auto content = formatConfigFile(v.identifier, v.code, v.id, v.connection, v.peripherals, v.token);
        if (!content) {
            ++refused;
            EXPECT_TRUE(refusalAllowed(v))
                << content.error().text() << "\nidentifier " << testing::PrintToString(v.identifier) << "\ncode "
                << testing::PrintToString(v.code) << "\nid " << testing::PrintToString(v.id) << "\nconnection "
                << testing::PrintToString(v.connection) << "\nperipherals " << testing::PrintToString(v.peripherals)
                << "\ntoken " << testing::PrintToString(v.token);
            continue;
        }
        if (refusalAllowed(v))
            ++acceptedWithHashAndQuote;
        auto parsed = parseDotenv(*content);
        ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(*content);
        Environment environment(std::map<std::string, std::string>(parsed->begin(), parsed->end()));
        environment.set("TAVIX_CORE_API_URL", "u");
        // The id may be any text here, so it is compared as text first and then replaced by 0;
        // otherwise binding it to an integer would fail and the other fields would go unchecked.
        EXPECT_EQ(environment.get("TAVIX_TAVIX_ID"), v.id);
        environment.set("TAVIX_TAVIX_ID", "0");
        auto config = bindConfig(environment);
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(*config, (Config{v.connection, 0, v.identifier, v.code, v.peripherals, v.token, "u"}))
            << testing::PrintToString(*content);
    }
    // The generator reaches both sides of the boundary.
    EXPECT_GT(refused, 100);
    EXPECT_GT(acceptedWithHashAndQuote, 100);
}

TEST(RoundTrip, ThroughTheFileAndTheLoader)
{
    test::ScratchDir dir;
    // The loader passes over tavix.conf when there is no .env, so this file is needed even though
    // only the other one is under test.
    dir.write(".env", "TAVIX_CORE_API_URL=https://api\n");
    ASSERT_TRUE(CreateConfig(dir.path()).has_value());
    ValueGenerator generator(7);
    for (int i = 0; i < 150; ++i) {
        Values v = randomValues(generator);
        // Here the id must bind as a number. The cast covers negative ids as well: 0xFFFFFFFF
        // becomes -1.
        v.id = std::to_string(static_cast<std::int32_t>(generator.pick(0, 0xFFFFFFFF)));
        const std::string before = dir.read("tavix.conf");
        auto written = WriteConfig(v.identifier, v.code, v.id, v.connection, v.peripherals, v.token, dir.path());
        if (!written) {
            EXPECT_TRUE(refusalAllowed(v)) << written.error().text();
            // A refused write must leave the previous file as it was, byte for byte.
            EXPECT_EQ(dir.read("tavix.conf"), before);
            continue;
        }
        // A new Environment each round: a reused one keeps earlier values and would hide a key
        // missing from the file.
        Environment environment;
        auto config = loadEnvConfig(environment, dir.path());
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(*config,
                  (Config{v.connection, std::stoi(v.id), v.identifier, v.code, v.peripherals, v.token, "https://api"}));
    }
}

}  // namespace
}  // namespace tavix::config
