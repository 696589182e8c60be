#include "cloud/curl_doer.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace tavix::cloud {
namespace {

constexpr long maxRedirects = 10;
constexpr std::size_t maxBodySize = 64 * 1024 * 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

std::mutex defaultsMutex;
ExecutorOptions defaults;

// libcurl's global state must be set up once, before handles are made.
bool initialiseCurl()
{
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code == CURLE_OK;
}

// "POST" -> "Post", the way request errors name the operation.
std::string operationName(std::string_view method)
{
    std::string name(method);
    for (std::size_t i = 1; i < name.size(); ++i)
        if (name[i] >= 'A' && name[i] <= 'Z')
            name[i] = static_cast<char>(name[i] - 'A' + 'a');
    return name;
}

// Every libcurl failure becomes an Error here: `<Op> "<url>": <what failed>`,
// with the curl code kept.
base::Error requestError(const Request& request, std::string_view what, int code)
{
    return base::Error{operationName(request.method) + " \"" + request.url + "\": " + std::string(what), code};
}

base::Error curlError(const Request& request, CURLcode code, const char* detail)
{
    std::string_view what = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT)
        return requestError(request, std::string("time-out: ") + std::string(what), static_cast<int>(code));
    return requestError(request, what, static_cast<int>(code));
}

// Header text fit for one line: line breaks become blanks.
std::string oneLine(std::string_view text)
{
    std::string out(text);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

bool hasHttpScheme(std::string_view url)
{
    auto startsWithIgnoringCase = [&](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    return startsWithIgnoringCase("http://") || startsWithIgnoringCase("https://");
}

std::string schemeOf(std::string_view url)
{
    std::size_t colon = url.find(':');
    std::size_t slash = url.find_first_of("/?#");
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
        return "";
    return std::string(url.substr(0, colon));
}

struct Transfer {
    Response response;
    bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (transfer->response.body.size() + length > maxBodySize) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->response.body.append(data, length);
    return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after an interim answer or a redirect).
        transfer->response.headers = Headers{};
        return length;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    transfer->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
    return length;
}

}  // namespace

CurlDoer::CurlDoer(ExecutorOptions options) : options_(std::move(options)) {}

base::Result<Response> CurlDoer::Do(const Request& request)
{
    if (!hasHttpScheme(request.url))
        return base::fail(requestError(request, "unsupported protocol scheme \"" + schemeOf(request.url) + "\"", 0));
    if (!initialiseCurl())
        return base::fail(requestError(request, "libcurl could not be initialised", 0));
    EasyHandle easy(curl_easy_init());
    if (!easy)
        return base::fail(requestError(request, "libcurl could not create a handle", 0));
    CURL* h = easy.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Transfer transfer;

    // Request headers. libcurl's own "Accept" and "Expect" are switched off,
    // and so is its form content type when the request names none.
    HeaderList headers;
    auto append = [&](const std::string& line) -> bool {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr)
            return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    bool ok = append("Accept:") && append("Expect:");
    for (const auto& [name, value] : request.headers.fields())
        ok = ok && append(value.empty() ? oneLine(name) + ";" : oneLine(name) + ": " + oneLine(value));
    bool hasBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
                   !request.body.empty();
    if (hasBody && !request.headers.has("Content-Type"))
        ok = ok && append("Content-Type:");
    if (!ok)
        return base::fail(requestError(request, "out of memory building the headers", 0));

    using std::chrono::milliseconds;
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, maxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty())
        set(CURLOPT_CAINFO, options_.caFile.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, options_.connectTimeout.count())));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, options_.totalTimeout.count())));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    if (request.method == "GET" && request.body.empty()) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST")
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (hasBody) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_POSTFIELDS, request.body.data());
        }
    }
    if (code != CURLE_OK)
        return base::fail(curlError(request, code, errorText));

    code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        if (transfer.tooLarge)
            return base::fail(requestError(request, "response body larger than 64 MiB", static_cast<int>(code)));
        return base::fail(curlError(request, code, errorText));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
}

void setDefaultExecutorOptions(ExecutorOptions options)
{
    std::lock_guard lock(defaultsMutex);
    defaults = std::move(options);
}

ExecutorOptions defaultExecutorOptions()
{
    std::lock_guard lock(defaultsMutex);
    return defaults;
}

std::shared_ptr<HttpRequestDoer> newDefaultExecutor()
{
    return std::make_shared<CurlDoer>(defaultExecutorOptions());
}

}  // namespace tavix::cloud
