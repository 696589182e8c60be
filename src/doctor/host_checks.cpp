/*
 * Checks the printing side of a machine by running command-line tools, asking the spooler and
 * reading sysfs, and adds the results to a Report. USB ids tie it together: parsePrinterId turns
 * text from sysfs or a command line into lower-case ids, so that ids from either source compare
 * equal. spoolerView is the one place that opens a spooler session; spoolerState and checkSpooler
 * both build on it. No state is kept between calls, but checkPeripherals takes a map of served
 * broker queues that has to be gathered first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "base/file_io.h"
#include "base/process.h"
#include "config/environment.h"
#include "diagnostics/peripheral_state.h"
#include "diagnostics/spooler_state.h"
#include "doctor/checks.h"
#include "spooler/spooler.h"

// The host's side of a box: the tools tavix runs, the print spooler with one
// raw queue per receipt printer, and the udev rules that label the devices.
namespace tavix::doctor {
namespace {

// Needed because sysfs values and command output end in a newline, which would spoil comparisons
// such as the one with "07".
std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text must leave here: first is npos, and substr throws when its start lies past the
    // end.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// An unreadable file gives the same empty string as a blank one, so callers see no error, only a
// value that matches no class or id.
std::string readSmallFile(const std::filesystem::path& path)
{
    return trim(base::readFile(path).value_or(std::string()));
}

// The program's full path as the agent would find it on PATH, or empty.
std::string findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // By POSIX an empty PATH entry, as in "/bin::/usr/bin", means the current directory.
        if (dir.empty())
            dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // No colon left means this was the last entry. The test must come before remove_prefix, as
        // npos + 1 wraps to 0 and the loop would never end.
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

bool contains(const base::Result<std::string>& output, std::string_view text)
{
    return output && output->find(text) != std::string::npos;
}

// Receipt printers plugged in: USB devices with a printer-class interface
// (07/01), as the udev rules pick them.
std::vector<PrinterId> pluggedPrinters(const std::filesystem::path& sysfs)
{
    std::vector<PrinterId> printers;
    std::error_code ec;
    const auto devices = sysfs / "bus/usb/devices";
    // With the error_code a missing directory gives an empty range, so a machine without USB
    // yields no printers instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(devices, ec)) {
        const auto device = entry.path();
        if (!std::filesystem::exists(device / "idVendor", ec))
            continue;
        bool printer = false;
        for (const auto& sub : std::filesystem::directory_iterator(device, ec)) {
            if (std::filesystem::exists(sub.path() / "bInterfaceClass", ec) &&
                readSmallFile(sub.path() / "bInterfaceClass") == "07" &&
                readSmallFile(sub.path() / "bInterfaceSubClass") == "01")
                printer = true;
        }
        if (!printer)
            continue;
        // A device whose id does not parse is dropped. Two printers of one model give the same id
        // twice here; checkSpooler leaves out the repeat.
        auto id = parsePrinterId(readSmallFile(device / "idVendor") + ":" + readSmallFile(device / "idProduct"));
        if (id)
            printers.push_back(*id);
    }
    return printers;
}

// The kind of the USB device vvvv:pppp plugged in, by its interfaces as the
// udev rules pick them: a printer interface (07/01), else a HID interface
// that is neither a boot keyboard nor a boot mouse; nothing when it is not
// plugged in.
std::optional<diagnostics::PeripheralState::Kind> pluggedKind(const std::filesystem::path& sysfs,
                                                              const std::string& vendorId, const std::string& productId)
{
    using Kind = diagnostics::PeripheralState::Kind;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sysfs / "bus/usb/devices", ec)) {
        const auto device = entry.path();
        if (!std::filesystem::exists(device / "idVendor", ec))
            continue;
        // parsePrinterId lower-cases what it reads, so vendorId and productId must come in lower
        // case to match.
        auto id = parsePrinterId(readSmallFile(device / "idVendor") + ":" + readSmallFile(device / "idProduct"));
        if (!id || id->vendorId != vendorId || id->productId != productId)
            continue;
        Kind kind = Kind::kUnknown;
        for (const auto& sub : std::filesystem::directory_iterator(device, ec)) {
            if (!std::filesystem::exists(sub.path() / "bInterfaceClass", ec))
                continue;
            const std::string klass = readSmallFile(sub.path() / "bInterfaceClass");
            const std::string subclass = readSmallFile(sub.path() / "bInterfaceSubClass");
            const std::string protocol = readSmallFile(sub.path() / "bInterfaceProtocol");
            // A printer interface settles the kind at once, while a HID match only sets it and the
            // search goes on. A device with both is thus a printer, whatever order the directory
            // lists them in.
            if (klass == "07" && subclass == "01")
                return Kind::kReceiptPrinter;
            // Subclass 01 is the boot subclass, with protocol 01 for a keyboard and 02 for a
            // mouse: 03/01/01 stays unknown, 03/00/00 becomes a cash drawer.
            if (klass == "03" && !(subclass == "01" && (protocol == "01" || protocol == "02")))
                kind = Kind::kCashDrawer;
        }
        return kind;
    }
    return std::nullopt;
}

}  // namespace

// Fails only when the session or the printer's record cannot be had. A failed job query still
// gives a view, with the reason in jobsUnknown.
base::Result<SpoolerView> spoolerView(const std::string& queue)
{
    auto session = spooler::Session::connect(config::childEnvironment(config::processEnvironment()));
    if (!session)
        return base::fail(session.error());
    auto printer = session->printer(queue);
    if (!printer)
        return base::fail(printer.error());
    SpoolerView view;
    view.message = printer->message;
    auto jobs = session->jobs(queue, spooler::Which::kNotCompleted);
    if (jobs)
        view.jobs = std::move(*jobs);
    else
        view.jobsUnknown = jobs.error().text();
    // Must follow the job query, since the number of jobs goes into the state.
    view.state = diagnostics::printerQueueStateOf(*printer, view.jobs.size(), std::chrono::system_clock::now());
    return view;
}

std::optional<diagnostics::PrinterQueueState> spoolerState(const std::string& queue)
{
    auto view = spoolerView(queue);
    return view ? std::optional(view->state) : std::nullopt;
}

// Joins three sources for each stored entry: sysfs for presence and kind, served for the broker
// side, the spooler for printers. It adds only ok and note findings, so it cannot change whether
// the box counts as ready.
void checkPeripherals(Report& report, const Options& options, const config::Config& config,
                      const std::map<std::string, bool>& served)
{
    using Kind = diagnostics::PeripheralState::Kind;
    for (const std::string& entry : config.Peripherals) {
        // Entries are read by position and anything after eight characters is ignored: "12345678"
        // gives vendor 1234 and product 5678.
        if (entry.size() < 8)
            continue;
        const std::string vendorId = entry.substr(0, 4);
        const std::string productId = entry.substr(4, 4);
        diagnostics::PeripheralState state;
        const auto kind = pluggedKind(options.sysfs, vendorId, productId);
        state.present = kind.has_value();
        state.kind = kind.value_or(Kind::kUnknown);
        // The key into served, so it must be spelled as boxQueues spells it: TavixId 7 gives
        // "7-1234-5678". The spooler queue asked about below has no such prefix.
        const std::string queue = std::to_string(config.TavixId) + "-" + vendorId + "-" + productId;
        // A queue that is not in the map, as when the broker check was skipped, leaves served at
        // its default.
        if (auto found = served.find(queue); found != served.end())
            state.served = found->second;
        if (state.kind == Kind::kReceiptPrinter)
            state.spooler = spoolerState(vendorId + "-" + productId);
        const std::string subject = diagnostics::kindWords(state.kind) + " " + vendorId + ":" + productId;
        const std::string trouble = diagnostics::troubleWords(state);
        // A note, not a problem: a stopped agent serves nothing, and a print
        // queue in trouble is a problem of its own above.
        if (trouble.empty())
            report.ok(subject, diagnostics::stateWords(state));
        else
            report.note(subject, diagnostics::stateWords(state),
                        "is tavix running (systemctl status tavix)? tavix-diagnostics shows what the running "
                        "agent knows");
    }
}

// Takes exactly four hex digits, a colon and four hex digits: "12AB:00ff" gives 12ab and 00ff. A
// second colon lands in the product part and fails its length test.
std::optional<PrinterId> parsePrinterId(std::string_view text)
{
    auto hex4 = [](std::string_view part) {
        if (part.size() != 4)
            return false;
        // isxdigit and tolower are undefined for negative values other than EOF, hence the casts
        // to unsigned char.
        for (char c : part)
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto vendor = text.substr(0, colon);
    auto product = text.substr(colon + 1);
    if (!hex4(vendor) || !hex4(product))
        return std::nullopt;
    auto lower = [](std::string_view part) {
        std::string out(part);
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return PrinterId{lower(vendor), lower(product)};
}

std::string firstLine(std::string_view text)
{
    return trim(text.substr(0, text.find('\n')));
}

// Gives each tool one finding. Only absence from PATH is a problem; a version that cannot be
// learnt is shown as unknown and the tool still counts as ok.
void checkTools(Report& report)
{
    for (const std::string tool : {"bash", "lsusb", "lpr", "sed", "grep"}) {
        const std::string subject = "tool " + tool;
        const auto path = findOnPath(tool);
        if (path.empty()) {
            const std::string package = tool == "lsusb" ? "usbutils" : tool == "lpr" ? "cups-client" : tool;
            report.problem(subject, "not found on PATH", "apt-get install " + package);
            continue;
        }
        std::string version;
        if (tool == "lpr") {
            // lpr has no version option; its package tells.
            auto installed = base::runCommand({"dpkg-query", "-W", "-f=${Version}", "cups-client"});
            version = installed && !installed->empty() ? "cups-client " + trim(*installed) : "version unknown";
        } else {
            // Runs the path just found, so the version belongs to the very file named in the
            // finding.
            auto output = base::runCommand({path, "--version"});
            version = output ? firstLine(*output) : "version unknown";
        }
        report.ok(subject, path + " (" + version + ")");
    }
}

// What the spooler itself says about a queue (over IPP, as the agent asks
// it before and after each job), in the words tavix-diagnostics uses for the
// running box, with the jobs it holds. False, after reporting the problem,
// when a job would not print now or jobs wait.
bool reportSpoolerView(Report& report, const std::string& subject, const SpoolerView& view, const std::string& queue)
{
    // All that is known goes into detail before any verdict, so either problem below shows the
    // message and the jobs. An unknown job list alone does not give false. On true nothing has
    // been reported yet, and the caller must add the finding.
    std::string detail = diagnostics::printerQueueWords(view.state);
    if (!view.message.empty())
        detail += " (" + view.message + ")";
    if (!view.jobsUnknown.empty())
        detail += "; jobs unknown: " + view.jobsUnknown;
    for (const spooler::Job& job : view.jobs)
        detail += "; job " + std::to_string(job.id) + " (" + job.name + ") " + job.stateName();
    // Trouble comes before waiting jobs, so a queue with both gets one finding, with the remedy
    // for the printer.
    if (diagnostics::printerQueueInTrouble(view.state)) {
        report.problem(subject, detail,
                       "clear the printer's fault (paper, cover, cable), then: cupsenable " + queue + "; cupsaccept " +
                           queue);
        return false;
    }
    if (!view.jobs.empty()) {
        report.problem(subject, detail,
                       "jobs that wait may print later, unasked: cancel -a " + queue + " (when nothing prints now)");
        return false;
    }
    return true;
}

void checkSpooler(Report& report, const Options& options)
{
    // The queue checks below need the scheduler, so a stopped one ends here with a single problem
    // instead of one for each queue.
    if (!contains(base::runCommand({"lpstat", "-r"}), "scheduler is running")) {
        report.problem("print spooler", "not running", "systemctl enable --now cups");
        return;
    }
    report.ok("print spooler", "running");

    std::vector<PrinterId> printers = options.printers;
    for (const auto& plugged : pluggedPrinters(options.sysfs)) {
        // Named printers keep their place at the front; one that is also plugged in is not checked
        // twice.
        if (std::ranges::find(printers, plugged) == printers.end())
            printers.push_back(plugged);
    }
    if (printers.empty()) {
        report.note("receipt printers", "none plugged in, none named",
                    "plug one in, or name it: tavix-doctor --printer VENDOR:PRODUCT");
        return;
    }
    for (const auto& printer : printers) {
        const auto queue = printer.queue();
        const std::string subject = "print queue " + queue;
        const std::string helper =
            "/usr/libexec/tavix/tavix-print-queue " + printer.vendorId + " " + printer.productId + " (as root)";
        // Asked before spoolerView so that a queue this lookup fails for gets the helper command
        // as its fix, while a failed view points to the cups service.
        auto device = base::runCommand({"lpstat", "-v", queue});
        if (!device) {
            report.problem(subject, "missing", helper);
            continue;
        }
        const auto view = spoolerView(queue);
        if (!view) {
            report.problem(subject, view.error().text(), "systemctl enable --now cups");
            continue;
        }
        if (!reportSpoolerView(report, subject, *view, queue))
            continue;
        // A queue with a driver would convert the job; receipts carry the
        // printer's own control codes and must pass unchanged.
        auto queueOptions = base::runCommand({"lpoptions", "-p", queue});
        // Both tests are needed: a driver is reported only when a model is printed and it is not
        // the raw one. If the command fails or prints no model, the queue goes on to the ok below.
        if (queueOptions && queueOptions->find("printer-make-and-model='Local Raw Printer'") == std::string::npos &&
            queueOptions->find("printer-make-and-model=") != std::string::npos) {
            report.problem(subject, "has a printer driver; jobs would not reach the printer unchanged",
                           "lpadmin -x " + queue + "; then " + helper);
            continue;
        }
        report.ok(subject, "raw; " + diagnostics::printerQueueWords(view->state) + " (" + firstLine(*device) + ")");
    }
}

void checkUdevRules(Report& report, const Options& options)
{
    std::error_code ec;
    std::string found;
    // The first path that is a regular file wins, in the order of options.udevRules; symbolic
    // links are followed.
    for (const auto& path : options.udevRules) {
        if (std::filesystem::is_regular_file(path, ec)) {
            found = path.string();
            break;
        }
    }
    if (found.empty())
        report.problem("udev rules", "no 99-tavix.rules installed", "apt-get install --reinstall tavix");
    else
        report.ok("udev rules", found);

    // Judged by whether the control path exists; nothing is sent to the daemon.
    if (std::filesystem::exists(options.udevControl, ec))
        report.ok("udev daemon", "running");
    else
        report.problem("udev daemon", "not running: no device events reach tavix",
                       "systemctl start systemd-udevd (package udev)");
}

}  // namespace tavix::doctor
