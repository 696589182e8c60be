#include "cloud/curl_doer.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "cloud/proxy_settings.h"
#include "config/environment.h"

namespace tavix::cloud {
namespace {

constexpr int kMaxRedirects = 10;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl's global state must be set up once, before handles are made.
bool initialiseCurl()
{
    static const CURLcode kInitialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    return kInitialised == CURLE_OK;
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

// Texts that must not appear in an error, each with what stands in its place.
class Redactions {
public:
    // The user information of `address`, wherever it shows up, and the whole
    // address by its form without it.
    void addAddress(std::string_view address)
    {
        std::string userinfo = userinfoOf(address);
        if (userinfo.empty())
            return;
        add(std::string(address), withoutUserinfo(address));
        // libcurl may print the address in pieces: "user:password@" goes
        // wherever it stands, and so does a password of some length alone.
        add(userinfo + "@", "");
        if (std::size_t colon = userinfo.find(':'); colon != std::string::npos && userinfo.size() - colon > 4)
            add(userinfo.substr(colon + 1), "xxxxx");
    }

    [[nodiscard]] std::string apply(std::string text) const
    {
        for (const auto& [secret, replacement] : pairs_) {
            for (std::size_t at = text.find(secret); at != std::string::npos;
                 at = text.find(secret, at + replacement.size()))
                text.replace(at, secret.size(), replacement);
        }
        return text;
    }

private:
    void add(std::string secret, std::string replacement)
    {
        if (!secret.empty())
            pairs_.emplace_back(std::move(secret), std::move(replacement));
    }

    // Applied in order: a whole address before its pieces.
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Every libcurl failure becomes an Error here: `<Op> "<url>": <what failed>`,
// an HTTP client error keeping the curl code. The address loses its user information and the
// text anything of `redactions`.
base::Error requestError(const Request& request, std::string_view what, int code, const Redactions& redactions = {})
{
    std::string text = operationName(request.method) + " \"" + withoutUserinfo(request.url) +
                       "\": " + redactions.apply(std::string(what));
    return base::Error::httpClient(std::move(text), code);
}

base::Error curlError(const Request& request, CURLcode code, const char* detail, const Redactions& redactions)
{
    std::string_view what = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT)
        return requestError(request, std::string("time-out: ") + std::string(what), static_cast<int>(code), redactions);
    return requestError(request, what, static_cast<int>(code), redactions);
}

}  // namespace

bool isNoAnswer(const base::Error& error)
{
    // The executor keeps the curl code in every error it makes; the client's
    // own errors (address, decoding) are of another kind and have none.
    switch (error.httpClientCode()) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    default:
        return false;
    }
}

namespace {

// Header text fit for one line: line breaks become blanks.
std::string oneLine(std::string_view text)
{
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

std::string schemeOf(std::string_view url)
{
    std::size_t colon = url.find(':');
    std::size_t slash = url.find_first_of("/?#");
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
        return "";
    return std::string(url.substr(0, colon));
}

bool isHttpScheme(std::string_view scheme)
{
    std::string lower = base::asciiLower(scheme);
    return lower == "http" || lower == "https";
}

// Scheme, host and port of an absolute address ("https", "example.com",
// "443"), the port filled in from the scheme; nothing when it does not parse.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url)
{
    UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
            return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return Origin{base::asciiLower(*scheme), base::asciiLower(*host), *port};
}

bool isFollowedRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange (one hop of a request) collects.
struct Transfer {
    Response response;
    bool readBody = true;
    long headStatus = 0;            // status of the head being read
    std::size_t bodyBytes = 0;      // bytes of the current body, kept or not
    bool tooLarge = false;          // the body passed kMaxResponseBodySize
    bool stoppedAfterHead = false;  // stopped on purpose: the body is not wanted
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!transfer->readBody && !isFollowedRedirect(transfer->headStatus)) {
        // Not reached when the head was recognised as final; a safety net.
        transfer->stoppedAfterHead = true;
        return 0;
    }
    if (transfer->bodyBytes + length > kMaxResponseBodySize) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->bodyBytes += length;
    if (transfer->readBody)
        transfer->response.body.append(data, length);
    return length;
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line is no status line.
long statusOf(std::string_view line)
{
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4)
        return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after an interim answer or a redirect).
        transfer->response.headers = Headers{};
        transfer->headStatus = statusOf(line);
        return length;
    }
    if (line.empty()) {
        // The end of a head. When the caller wants no body and this answer
        // is the final one (not interim, not a redirect to follow), stop.
        bool interim = transfer->headStatus >= 100 && transfer->headStatus < 200;
        bool redirect = isFollowedRedirect(transfer->headStatus) && transfer->response.headers.has("Location");
        if (!transfer->readBody && !interim && !redirect) {
            transfer->stoppedAfterHead = true;
            return 0;
        }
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

// One hop of a request: where it goes and what it sends.
struct Hop {
    std::string url;
    std::string method;
    std::string body;
    bool hasBody = false;
    bool withAuthorization = true;
    bool withContentType = true;
};

}  // namespace

CurlDoer::CurlDoer(ExecutorOptions options) : options_(std::move(options)) {}

base::Result<Response> CurlDoer::Do(const Request& request)
{
    Redactions redactions;
    redactions.addAddress(request.url);
    // The scheme is taken from the address without user information, so that
    // "user:password@host" without a scheme does not show its user name.
    if (std::string scheme = schemeOf(withoutUserinfo(request.url)); !isHttpScheme(scheme))
        return base::fail(requestError(request, "unsupported protocol scheme \"" + scheme + "\"", 0));
    if (!initialiseCurl())
        return base::fail(requestError(request, "libcurl could not be initialised", 0));
    EasyHandle easy(curl_easy_init());
    if (!easy)
        return base::fail(requestError(request, "libcurl could not create a handle", 0));
    CURL* h = easy.get();

    // Without an environment handed in, no proxy variable is set.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        if (!options_.environment)
            return std::nullopt;
        return options_.environment->get(name);
    };
    const std::optional<Origin> firstOrigin = originOf(request.url);

    char errorText[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.readBody = request.readBody;

    // Settings of the whole request.
    using std::chrono::milliseconds;
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options_.caFile.empty())
        set(CURLOPT_CAINFO, options_.caFile.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, options_.connectTimeout.count())));
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    if (request.readBody)
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBodySize));
    if (code != CURLE_OK)
        return base::fail(curlError(request, code, errorText, redactions));

    // The whole request, redirects included, shares one time-out.
    const auto deadline = std::chrono::steady_clock::now() + options_.totalTimeout;

    Hop hop{.url = request.url,
            .method = request.method,
            .body = request.body,
            .hasBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
                       !request.body.empty()};
    for (int redirects = 0;; ++redirects) {
        // Request headers. libcurl's own "Accept" and "Expect" are switched
        // off, and so is its form content type when the request names none.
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
        auto sameName = [](std::string_view a, std::string_view b) {
            return base::asciiLower(a) == base::asciiLower(b);
        };
        bool hasContentType = false;
        for (const auto& [name, value] : request.headers.fields()) {
            if (!hop.withAuthorization && sameName(name, "Authorization"))
                continue;
            if (sameName(name, "Content-Type")) {
                if (!hop.withContentType)
                    continue;
                hasContentType = true;
            }
            ok = ok && append(value.empty() ? oneLine(name) + ";" : oneLine(name) + ": " + oneLine(value));
        }
        if (hop.hasBody && !hasContentType)
            ok = ok && append("Content-Type:");
        if (!ok)
            return base::fail(requestError(request, "out of memory building the headers", 0));

        ProxySettings proxy = proxyFromEnvironment(schemeOf(hop.url), lookup);
        redactions.addAddress(proxy.proxy);

        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        set(CURLOPT_URL, hop.url.c_str());
        // Always set, so libcurl never falls back to the process environment.
        set(CURLOPT_PROXY, proxy.proxy.c_str());
        set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, left.count())));
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        if (hop.method == "GET" && !hop.hasBody) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (hop.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else {
            set(CURLOPT_NOBODY, 0L);
            if (hop.method != "POST")
                set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
            if (hop.hasBody) {
                set(CURLOPT_POST, 1L);
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
                set(CURLOPT_POSTFIELDS, hop.body.data());
            } else {
                set(CURLOPT_HTTPGET, 1L);
                set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
            }
        }
        if (code != CURLE_OK)
            return base::fail(curlError(request, code, errorText, redactions));

        transfer.response = Response{};
        transfer.headStatus = 0;
        transfer.bodyBytes = 0;
        errorText[0] = '\0';
        code = curl_easy_perform(h);
        if (code != CURLE_OK) {
            if (transfer.stoppedAfterHead) {
                transfer.response.status = transfer.headStatus;
                return std::move(transfer.response);
            }
            if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
                return base::fail(requestError(request,
                                               "response body larger than " +
                                                   std::to_string(kMaxResponseBodySize / (1024 * 1024)) + " MiB",
                                               static_cast<int>(code)));
            return base::fail(curlError(request, code, errorText, redactions));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!isFollowedRedirect(status) || location == nullptr) {
            transfer.response.status = status;
            return std::move(transfer.response);
        }

        // A redirect to follow.
        if (redirects == kMaxRedirects)
            return base::fail(requestError(request, "stopped after " + std::to_string(kMaxRedirects) + " redirects",
                                           CURLE_TOO_MANY_REDIRECTS));
        std::string next(location);
        redactions.addAddress(next);
        if (std::string scheme = schemeOf(withoutUserinfo(next)); !isHttpScheme(scheme))
            return base::fail(requestError(request, "redirect to unsupported protocol scheme \"" + scheme + "\"",
                                           CURLE_UNSUPPORTED_PROTOCOL));
        hop.url = std::move(next);
        if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
            hop.method = "GET";
            hop.body.clear();
            hop.hasBody = false;
            hop.withContentType = false;
        }
        std::optional<Origin> origin = originOf(hop.url);
        if (!firstOrigin || !origin || *origin != *firstOrigin)
            hop.withAuthorization = false;
    }
}

std::shared_ptr<HttpRequestDoer> newDefaultExecutor(ExecutorOptions options)
{
    return std::make_shared<CurlDoer>(std::move(options));
}

}  // namespace tavix::cloud
