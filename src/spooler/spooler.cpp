/*
 * Talks to CUPS through libcups: builds an IPP request, sends it over an open connection and
 * copies the answer into plain structs. Session::connect picks the server, splits off a port and
 * opens the connection that the later requests share. Each request starts in newRequest and is
 * given up to State::send, which returns an owned response or an error already sorted into a
 * base::Condition. Results hold their own strings, since the response is freed when the call
 * returns.
 */
#include "spooler/spooler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tavix::spooler {
namespace {

using namespace std::string_view_literals;

// Returns the value of the first matching `name=value` entry, or empty text when there is none, so
// unset and set to nothing look alike. The '=' check keeps longer names out: for CUPS_SERVER, the
// character at index 11 of "CUPS_SERVERS=x" is 'S', so that entry is passed over.
std::string valueOf(const base::ChildEnvironment& environment, std::string_view name)
{
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return {};
}

struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
// Frees the message with its attributes, so a pointer got from ippGetString must not outlive it.
struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using UniqueIpp = std::unique_ptr<ipp_t, IppDeleter>;

// Every request is bounded: libcups calls this once the time-out has passed
// without an answer; 0 gives up.
int giveUp(http_t*, void*)
{
    return 0;
}

// Copies the values out of the message. With `dropNone`, the "none" that IPP sends in place of an
// empty list is left out, so an empty vector means no reasons.
std::vector<std::string> keywords(ipp_attribute_t* attribute, bool dropNone)
{
    std::vector<std::string> values;
    for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
        const char* value = ippGetString(attribute, i, nullptr);
        if (value == nullptr || (dropNone && "none"sv == value))
            continue;
        values.emplace_back(value);
    }
    return values;
}

std::string joined(const std::vector<std::string>& values)
{
    std::string text;
    for (const std::string& value : values) {
        if (!text.empty())
            text += ',';
        text += value;
    }
    return text;
}

std::string printerUri(std::string_view queue)
{
    char uri[HTTP_MAX_URI];
    // The coding flag percent-encodes the name: queue "front desk" ends up as
    // "/printers/front%20desk". The copy into a std::string is needed because %s wants a
    // terminating null, which a string_view does not promise.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     std::string(queue).c_str());
    return uri;
}

std::string jobUri(int id)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", id);
    return uri;
}

ipp_t* newRequest(ipp_op_t operation)
{
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// Limits the answer to the named attributes, so code that starts reading another one must also add
// its name to the caller's list.
void askFor(ipp_t* request, std::initializer_list<const char*> names)
{
    std::vector<const char*> list(names);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(list.size()),
                  nullptr, list.data());
}

// Leaves `attribute` on the separator, which has no name, or at null, so that jobs() can go on
// from there. On entry it must be the one `response` last gave out, as ippNextAttribute moves a
// cursor kept in the message.
Job jobFrom(ipp_t* response, ipp_attribute_t*& attribute)
{
    // One job's attributes run until the next group separator.
    Job job;
    for (; attribute != nullptr && ippGetName(attribute) != nullptr; attribute = ippNextAttribute(response)) {
        std::string_view name = ippGetName(attribute);
        if (name == "job-id")
            job.id = ippGetInteger(attribute, 0);
        else if (name == "job-name")
            job.name = ippGetString(attribute, 0, nullptr) ? ippGetString(attribute, 0, nullptr) : "";
        else if (name == "job-state")
            job.state = ippGetInteger(attribute, 0);
        else if (name == "job-state-reasons")
            job.reasons = keywords(attribute, true);
    }
    return job;
}

}  // namespace

std::string PrinterStatus::stateName() const
{
    switch (state) {
    case kPrinterIdle:
        return "idle";
    case kPrinterProcessing:
        return "processing";
    case kPrinterStopped:
        return "stopped";
    default:
        return std::to_string(state);
    }
}

std::string PrinterStatus::reasonsText() const
{
    return reasons.empty() ? "none" : joined(reasons);
}

std::vector<std::string> PrinterStatus::troubleReasons() const
{
    std::vector<std::string> trouble;
    for (const std::string& reason : reasons)
        if (reason.ends_with("-error") || reason == "offline-report")
            trouble.push_back(reason);
    return trouble;
}

std::string Job::stateName() const
{
    switch (state) {
    case kJobPending:
        return "pending";
    case kJobHeld:
        return "held";
    case kJobProcessing:
        return "processing";
    case kJobStopped:
        return "stopped";
    case kJobCanceled:
        return "canceled";
    case kJobAborted:
        return "aborted";
    case kJobCompleted:
        return "completed";
    default:
        return std::to_string(state);
    }
}

std::string serverFor(const base::ChildEnvironment& environment)
{
    std::string server = valueOf(environment, "CUPS_SERVER");
    if (server.empty())
        server = cupsServer();  // client.conf, then the local socket
    return server;
}

// Kept behind a pointer, so the header needs no libcups types and a Session can move without
// disturbing the connection.
struct Session::State {
    std::string server;
    std::unique_ptr<http_t, HttpCloser> http;
    double timeoutSeconds = 5;

    // Sends `request` (taken) and returns the answer, or the error of a
    // missing answer or of an IPP error status.
    base::Result<UniqueIpp> send(ipp_t* request)
    {
        // cupsDoRequest frees `request` whether or not it succeeds, so callers must not use or
        // free it afterwards. The response is owned from here on, also when it carries an error
        // status.
        UniqueIpp response(cupsDoRequest(http.get(), request, "/"));
        const ipp_status_t status = response ? ippGetStatusCode(response.get()) : cupsLastError();
        if (response && status <= IPP_STATUS_OK_EVENTS_COMPLETE)
            return response;
        const char* text = cupsLastErrorString();
        std::string message = text != nullptr && *text != '\0' ? text : ippErrorString(status);
        // Tested before the missing answer, so a not-found error gives kNotFound even when no
        // response came.
        if (status == IPP_STATUS_ERROR_NOT_FOUND)
            return base::fail(base::Error::own(std::move(message), base::Condition::kNotFound));
        if (!response || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL)
            return base::fail(base::Error::own("spooler " + server + ": " + message, base::Condition::kUnreachable));
        return base::fail(base::Error::own(std::move(message), base::Condition::kRefused));
    }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr must be able to delete it. A
// moved-from Session has no State: it may only be assigned to or destroyed.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::string& Session::server() const
{
    return state_->server;
}

base::Result<Session> Session::connect(const base::ChildEnvironment& environment, std::chrono::milliseconds timeout)
{
    auto state = std::make_unique<State>();
    state->server = serverFor(environment);
    // httpSetTimeout takes seconds, httpConnect2 milliseconds. 2500 ms gives 2.5 here, and zero or
    // less becomes 0.001.
    state->timeoutSeconds = std::max(0.001, static_cast<double>(timeout.count()) / 1000.0);
    // Only this copy is cut up; `server` keeps the full text for server() and the error messages.
    std::string host = state->server;
    // "/version=1.1" and the like select a protocol version; not needed here.
    if (std::size_t slash = host.find("/version="); slash != std::string::npos && slash > 0)
        host.erase(slash);
    int port = ippPort();
    if (!host.starts_with('/')) {
        // "host:port", "[v6]:port"; a bare IPv6 address has more colons and
        // no brackets.
        std::size_t colon = host.rfind(':');
        bool bracketed = host.starts_with('[');
        // "desk:8631" has a single colon, giving host "desk" and port 8631. In "[::1]:632" the
        // last colon follows ']', giving port 632 and, once the brackets are removed below, host
        // "::1". Both "[::1]" and "::1" fail this test and keep the default port.
        if (colon != std::string::npos && (bracketed ? host[colon - 1] == ']' : host.find(':') == colon)) {
            port = std::atoi(host.c_str() + colon + 1);
            host.erase(colon);
        }
        if (bracketed && host.size() >= 2 && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(timeout.count()), nullptr);
    if (http == nullptr)
        return base::fail(
            base::Error::own("spooler " + state->server + ": " + cupsLastErrorString(), base::Condition::kUnreachable));
    state->http.reset(http);
    httpSetTimeout(http, state->timeoutSeconds, giveUp, nullptr);
    return Session(std::move(state));
}

base::Result<PrinterStatus> Session::printer(std::string_view queue)
{
    ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(queue).c_str());
    askFor(request, {"printer-is-accepting-jobs", "printer-state", "printer-state-reasons", "printer-state-message"});
    auto response = state_->send(request);
    if (!response)
        return base::fail(response.error());
    ipp_t* answer = response->get();
    PrinterStatus status;
    // A missing attribute leaves the field's default. Without this one `accepting` stays false,
    // which inTrouble() counts as trouble.
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
        status.accepting = ippGetBoolean(a, 0) != 0;
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM))
        status.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD))
        status.reasons = keywords(a, true);
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state-message", IPP_TAG_TEXT))
        status.message = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    return status;
}

base::Result<std::vector<Job>> Session::jobs(std::string_view queue, Which which)
{
    ipp_t* request = newRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(queue).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 which == Which::kAll ? "all" : "not-completed");
    askFor(request, {"job-id", "job-name", "job-state", "job-state-reasons"});
    auto response = state_->send(request);
    if (!response)
        return base::fail(response.error());
    ipp_t* answer = response->get();
    std::vector<Job> jobs;
    // The loop header has no step because the body advances: by one attribute outside job groups,
    // by a whole group through jobFrom.
    for (ipp_attribute_t* attribute = ippFirstAttribute(answer); attribute != nullptr;) {
        if (ippGetGroupTag(attribute) != IPP_TAG_JOB) {
            attribute = ippNextAttribute(answer);
            continue;
        }
        Job job = jobFrom(answer, attribute);
        // A group without a job-id keeps id 0 and is dropped.
        if (job.id > 0)
            jobs.push_back(std::move(job));
        if (attribute != nullptr)
            attribute = ippNextAttribute(answer);
    }
    // CUPS numbers jobs upwards, so the lowest id is the oldest.
    std::ranges::sort(jobs, {}, &Job::id);
    return jobs;
}

base::Result<Job> Session::job(int id)
{
    ipp_t* request = newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri(id).c_str());
    askFor(request, {"job-id", "job-name", "job-state", "job-state-reasons"});
    auto response = state_->send(request);
    if (!response)
        return base::fail(response.error());
    ipp_t* answer = response->get();
    // Only a presence test: a successful answer without a job-id is treated as an unknown job.
    ipp_attribute_t* attribute = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER);
    if (attribute == nullptr)
        return base::fail(
            base::Error::own("job " + std::to_string(id) + ": no attributes", base::Condition::kNotFound));
    // Back to the start of the job group, so jobFrom reads all of it.
    for (attribute = ippFirstAttribute(answer); attribute != nullptr && ippGetGroupTag(attribute) != IPP_TAG_JOB;)
        attribute = ippNextAttribute(answer);
    Job job = jobFrom(answer, attribute);
    job.id = id;
    return job;
}

base::Status Session::cancel(int id)
{
    ipp_t* request = newRequest(IPP_OP_CANCEL_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri(id).c_str());
    auto response = state_->send(request);
    if (response)
        return {};
    // "job #N is already completed/canceled/aborted - can't cancel."
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_POSSIBLE) {
        // This request replaces libcups's last error, so the test above has to come first.
        // `response` still holds the cancel's own error, returned when the lookup fails or the job
        // has not ended. A completed job has state 9, past kJobCanceled (7), so its cancel counts
        // as done.
        auto known = job(id);
        if (known && known->ended())
            return {};
    }
    return base::fail(response.error());
}

}  // namespace tavix::spooler
