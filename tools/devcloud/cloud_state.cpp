#include "devcloud/cloud_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/state_file.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace tavix::devcloud {
namespace {

using nlohmann::ordered_json;

std::string errnoText(const std::string& what, const std::filesystem::path& path, int error)
{
    return base::systemCallError(what, path.native(), error);
}

std::mt19937_64& generator()
{
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return engine;
}

std::string randomFrom(std::string_view alphabet, size_t length)
{
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += alphabet[pick(generator())];
    return text;
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string normalisedCode(std::string_view code)
{
    std::string text;
    for (char c : code) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Readers of one JSON member each; a wrong type is an error naming the key.
base::Status readInt(const ordered_json& object, const char* key, int& target)
{
    auto it = object.find(key);
    if (it == object.end())
        return {};
    if (!it->is_number_integer())
        return base::fail(std::string("\"") + key + "\" is not an integer");
    const auto value = it->get<long long>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return base::fail(std::string("\"") + key + "\" is out of range");
    target = static_cast<int>(value);
    return {};
}

base::Status readText(const ordered_json& object, const char* key, std::string& target)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        return base::fail(std::string("\"") + key + "\" is not a string");
    target = it->get<std::string>();
    return {};
}

base::Status readBool(const ordered_json& object, const char* key, bool& target)
{
    auto it = object.find(key);
    if (it == object.end())
        return {};
    if (!it->is_boolean())
        return base::fail(std::string("\"") + key + "\" is not true or false");
    target = it->get<bool>();
    return {};
}

// Appends every entry of the array under `key` (absent: none), each read by
// `parse`.
template <typename Record, typename Parse>
base::Status readArray(const ordered_json& object, const char* key, Parse parse, std::vector<Record>& out)
{
    auto array = object.find(key);
    if (array == object.end())
        return {};
    if (!array->is_array())
        return base::fail("\"" + std::string(key) + "\" is not an array");
    for (const auto& entry : *array) {
        auto record = parse(entry);
        if (!record)
            return base::fail(record.error());
        out.push_back(std::move(*record));
    }
    return {};
}

base::Result<PeripheralRecord> parsePeripheral(const ordered_json& object)
{
    if (!object.is_object())
        return base::fail("a peripheral is not an object");
    PeripheralRecord record;
    base::Status status = readInt(object, "tavixPeripheralId", record.id);
    if (status)
        status = readText(object, "identifier", record.identifier);
    if (status)
        status = readText(object, "name", record.name);
    if (status)
        status = readText(object, "type", record.type);
    if (status)
        status = readText(object, "status", record.status);
    if (!status)
        return base::fail(status.error());
    return record;
}

base::Result<BoxRecord> parseBox(const ordered_json& object)
{
    if (!object.is_object())
        return base::fail("a box is not an object");
    BoxRecord box;
    base::Status status = readInt(object, "tavixId", box.tavixId);
    if (status)
        status = readText(object, "deviceIdentifier", box.deviceIdentifier);
    if (status)
        status = readText(object, "activationCode", box.activationCode);
    if (status)
        status = readBool(object, "activated", box.activated);
    if (status)
        status = readText(object, "tavixToken", box.token);
    if (!status)
        return base::fail(status.error());
    if (status = readArray(object, "peripherals", parsePeripheral, box.peripherals); !status)
        return base::fail(status.error());
    return box;
}

}  // namespace

BoxRecord* CloudState::findBox(int tavixId)
{
    auto it = std::find_if(boxes.begin(), boxes.end(), [&](const BoxRecord& box) { return box.tavixId == tavixId; });
    return it == boxes.end() ? nullptr : &*it;
}

const BoxRecord* CloudState::findBox(int tavixId) const
{
    auto it = std::find_if(boxes.begin(), boxes.end(), [&](const BoxRecord& box) { return box.tavixId == tavixId; });
    return it == boxes.end() ? nullptr : &*it;
}

BoxRecord* CloudState::findByCode(std::string_view code)
{
    const std::string wanted = normalisedCode(code);
    if (wanted.empty())
        return nullptr;
    auto it = std::find_if(boxes.begin(), boxes.end(),
                           [&](const BoxRecord& box) { return normalisedCode(box.activationCode) == wanted; });
    return it == boxes.end() ? nullptr : &*it;
}

base::Result<CloudState> parseState(std::string_view text)
{
    const ordered_json document = ordered_json::parse(text, nullptr, false);
    if (document.is_discarded())
        return base::fail("not valid JSON");
    if (!document.is_object())
        return base::fail("not a JSON object");
    CloudState state;
    base::Status status = readInt(document, "healthStatus", state.healthStatus);
    if (status)
        status = readInt(document, "nextTavixId", state.nextTavixId);
    if (status)
        status = readInt(document, "nextPeripheralId", state.nextPeripheralId);
    if (!status)
        return base::fail(status.error());
    if (status = readArray(document, "boxes", parseBox, state.boxes); !status)
        return base::fail(status.error());
    return state;
}

std::string formatState(const CloudState& state)
{
    ordered_json boxes = ordered_json::array();
    for (const auto& box : state.boxes) {
        ordered_json peripherals = ordered_json::array();
        for (const auto& peripheral : box.peripherals) {
            peripherals.push_back({{"tavixPeripheralId", peripheral.id},
                                   {"identifier", peripheral.identifier},
                                   {"name", peripheral.name},
                                   {"type", peripheral.type},
                                   {"status", peripheral.status}});
        }
        boxes.push_back({{"tavixId", box.tavixId},
                         {"deviceIdentifier", box.deviceIdentifier},
                         {"activationCode", box.activationCode},
                         {"activated", box.activated},
                         {"tavixToken", box.token},
                         {"peripherals", std::move(peripherals)}});
    }
    ordered_json document{{"healthStatus", state.healthStatus},
                          {"nextTavixId", state.nextTavixId},
                          {"nextPeripheralId", state.nextPeripheralId},
                          {"boxes", std::move(boxes)}};
    // Invalid UTF-8 from a client is replaced rather than failing the write.
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string describeBoxes(const CloudState& state)
{
    std::ostringstream out;
    if (state.boxes.empty())
        out << "No boxes registered.\n";
    for (const auto& box : state.boxes) {
        out << "Box " << box.tavixId << "  identifier " << box.deviceIdentifier << "  code " << box.activationCode
            << "  " << (box.activated ? "activated" : "not activated");
        if (!box.token.empty())
            out << "  token " << box.token;
        out << "\n";
        if (box.peripherals.empty())
            out << "  no peripherals\n";
        for (const auto& peripheral : box.peripherals) {
            out << "  peripheral " << peripheral.id << "  " << peripheral.type << "  " << peripheral.identifier;
            if (!peripheral.name.empty())
                out << "  \"" << peripheral.name << "\"";
            out << "  " << peripheral.status << "\n";
        }
    }
    if (state.healthStatus != 200)
        out << "Health check answers " << state.healthStatus << ".\n";
    return out.str();
}

std::string newActivationCode()
{
    // No 0/O or 1/I, which an operator would mistake for each other.
    return randomFrom("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 6);
}

std::string newDeviceIdentifier()
{
    std::string text;
    for (size_t length : {8u, 4u, 4u, 4u, 12u}) {
        if (!text.empty())
            text += '-';
        text += randomFrom(kHexDigits, length);
    }
    return text;
}

std::string newToken()
{
    return randomFrom(kHexDigits, 32);
}

BoxRecord registerBox(CloudState& state, bool activate)
{
    BoxRecord box;
    box.tavixId = std::max(state.nextTavixId, 1);
    for (const auto& existing : state.boxes)
        box.tavixId = std::max(box.tavixId, existing.tavixId + 1);
    state.nextTavixId = box.tavixId + 1;
    box.deviceIdentifier = newDeviceIdentifier();
    do {
        box.activationCode = newActivationCode();
    } while (state.findByCode(box.activationCode) != nullptr);
    if (activate)
        activateBox(box);
    state.boxes.push_back(box);
    return box;
}

void activateBox(BoxRecord& box)
{
    box.activated = true;
    if (box.token.empty())
        box.token = newToken();
}

bool isValidHttpStatus(int status)
{
    return status >= 100 && status <= 599;
}

StateFile::StateFile(std::filesystem::path path) : path_(std::move(path)) {}

base::Result<CloudState> StateFile::read() const
{
    base::UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid()) {
        if (errno == ENOENT)
            return CloudState{};
        return base::fail(base::Error::system(errnoText("cannot open", path_, errno), errno));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(base::Error::system(errnoText("cannot read", path_, errno), errno));
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    auto state = parseState(text);
    if (!state)
        return base::fail("state file " + path_.string() + ": " + state.error().message);
    return state;
}

base::Status StateFile::update(const std::function<bool(CloudState&)>& change) const
{
    const std::filesystem::path lockPath = path_.string() + ".lock";
    base::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.isValid())
        return base::fail(base::Error::system(errnoText("cannot open", lockPath, errno), errno));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return base::fail(base::Error::system(errnoText("cannot lock", lockPath, errno), errno));
    }
    auto state = read();
    if (!state)
        return base::fail(state.error());
    if (!change(*state))
        return {};
    return write(*state);  // the lock is released when `lock` closes
}

base::Status StateFile::write(const CloudState& state) const
{
    auto written = base::writeStateFile(path_, formatState(state), base::WriteFlags::kCreate, 0644);
    if (!written)
        return base::fail(written.error().error);
    return {};
}

}  // namespace tavix::devcloud
