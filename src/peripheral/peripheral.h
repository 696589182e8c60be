#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "broker/queue_server.h"
#include "cloud/core_client.h"
#include "cloud/core_types.h"
#include "config/config.h"
#include "config/config_store.h"
#include "peripheral/hid_backend.h"
#include "peripheral/tools.h"

namespace tavix::peripheral {

// The type indicators the agent sets itself.
inline constexpr std::string_view kReceiptPrinter = "receipt_printer";
inline constexpr std::string_view kCashDrawer = "cash_drawer";

// One USB device the agent serves: a receipt printer or a cash drawer.
//
// A record is typed as made (both flags false), as a receipt printer
// (SetDeviceLP) or as a cash drawer (SetDeviceHID); the two flags are never
// both true. Vendor and product ids are four hexadecimal digits as the USB
// listing gives them, and enter every name form with their case.
//
// The record holds the device's fields only; the operations that reach the
// device, the host's commands or the cloud take the tools they use
// (PeripheralTools: HID layer, print files, environment, bounds) as their
// first argument.
//
// Each record is used by one thread at a time (the task that made it, then
// the queue server it is handed to); the operations themselves may run on
// any thread, and the HID ones serialise with every other HID enumeration and
// opening in the process.
struct Peripheral {
    HidDeviceInfo Device;       // the first HID entry found by SetDeviceHID; read by nobody
    std::int32_t TavixId = 0;   // the box's id when the record was made
    std::string VendorId;       // e.g. "1a2b"
    std::string ProductId;      // e.g. "3c4d"
    std::string TypeIndicator;  // "receipt_printer", "cash_drawer", empty, or a hot-plug device type
    std::string Name;           // display name sent at registration
    std::string Destination;    // unused, stays empty
    std::string DevName;        // device node of a hot-plug event; read by nobody
    bool CanPrint = false;      // takes print jobs
    bool IsCashDrawer = false;  // a drawer driven over HID

    // ---- Names -------------------------------------------------------------

    // "%s:%s": allow-list entries and the presence test.
    [[nodiscard]] std::string GetVidPid() const;
    // "%d-%s-%s": the request queue and the identifier registered with the cloud.
    [[nodiscard]] std::string GetQueue() const;
    // "%s%s": the entry in Config::Peripherals.
    [[nodiscard]] std::string storedIdentifier() const;
    // "%s-%s": the spooler queue of a receipt printer.
    [[nodiscard]] std::string printQueueName() const;
    // The cloud's type for TypeIndicator: "CASH_DRAWER", "BARCODE_PRINTER",
    // "RECEIPT_PRINTER", "REGULAR_PRINTER", else "unknown_type".
    [[nodiscard]] std::string getPeripheralType() const;

    // ---- HID typing --------------------------------------------------------

    // The first HID interface with the record's ids (looked up afresh). Errors:
    // the id parse error, or "can't find hid. vendor id: <VendorId>".
    [[nodiscard]] base::Result<HidDeviceInfo> HIDInfo(const PeripheralTools& tools) const;
    // HIDInfo succeeds with an entry whose vendor and product ids are non-zero.
    [[nodiscard]] bool IsHID(const PeripheralTools& tools) const;
    // Types the record as a cash drawer from the first HID entry (Device, Name
    // from its product string, TypeIndicator, CanPrint false, IsCashDrawer
    // true) and returns true. Errors, record unchanged: the parse error, or
    // "device not found".
    [[nodiscard]] base::Result<bool> SetDeviceHID(const PeripheralTools& tools);
    // Types the record as a receipt printer; the device is not consulted.
    void SetDeviceLP();

    // ---- Presence and registration ----------------------------------------

    // `lsusb -d <vid:pid>` succeeds with output within its time limit. Runs a
    // command.
    [[nodiscard]] bool IsConnected(const PeripheralTools& tools) const;
    // The stored identifier is in config.Peripherals (exact match).
    [[nodiscard]] bool IsRegistered(const config::Config& config) const;
    // Appends the stored identifier to the current record's list (no test for
    // an equal entry: callers test IsRegistered first), writes "tavix.conf"
    // and reloads, all under the store's lock. A Step::kReload error means the
    // configuration can no longer be loaded and the process must end.
    [[nodiscard]] config::UpdateStatus AddPeripheralToConfig(config::ConfigStore& store) const;
    // POST /tavixes/<TavixId>/peripherals with identifier GetQueue(), the name
    // (always written, "" when empty) and getPeripheralType(), sent with the
    // bearer token. Any answer whose body decodes is a success, whatever its
    // status; the request goes out with tools.cloud. Errors: the request's,
    // or the decoding error. Logs nothing.
    [[nodiscard]] base::Result<cloud::TavixPeripheral> RegisterDevice(const PeripheralTools& tools,
                                                                      const config::Config& config) const;

    // ---- Drawer requests (dispatched by Action, action.h) --------------------

    // Writes the one-byte output report 01: "OK", or empty text and the error
    // (logged as "Finding HID error: ", "Open error: " or "Write failed:" and
    // the error's text). Logs "Written <n> bytes" on success.
    [[nodiscard]] broker::Reply CashDrawerOpen(const PeripheralTools& tools, const std::string& arg) const;
    // Reads two input reports into a one-byte buffer preset to 01 (the first
    // read's outcome is ignored, a failed second read is logged as "Unable to
    // read status: " and the error) and maps the byte: 00 "closed", 80 "open",
    // else empty text and "unknown status". Each read waits at most
    // tools.statusReadBound; a read that runs out counts as failed.
    [[nodiscard]] broker::Reply CashDrawerStatus(const PeripheralTools& tools, const std::string& arg) const;

    // ---- Printing (through the spooler) -----------------------------------

    // One print job: the payload's bytes, unchanged, go to a new temporary
    // file under /tmp that `lpr -P <printQueueName> <file>` hands to the
    // spooler; the file is removed when lpr has ended.
    //
    // Followed (unless TAVIX_PRINT_FOLLOW_JOBS=false, print_settings.h): the
    // spooler is asked about the queue first, and a queue that is stopped,
    // not accepting jobs or reporting an error reason gets nothing ("ERROR");
    // after lpr the job is followed until it leaves the spooler: completed
    // is "OK"; aborted, cancelled, held, stopped or still there at the bound
    // is cancelled and "ERROR" (PrintWatch). Where the spooler cannot tell,
    // "OK" once lpr succeeded.
    //
    // "ERROR" and the error also when the file is not creatable or not
    // writable whole (as on a full /tmp; lpr is not run), or lpr is not
    // startable, fails or is killed at its time limit; for a record that
    // cannot print, empty text and "unable to print to this peripheral".
    // "OK" replies are carriedOut. Logs only what the spooler said.
    //
    // With `progress` (a request from a queue): the job's name is marked as
    // started before lpr runs, and a redelivery that finds such a mark asks
    // the spooler for that job first: when the spooler has it, the reply
    // comes from it and nothing is printed again.
    [[nodiscard]] broker::Reply Print(const PeripheralTools& tools, std::string_view payload,
                                      const broker::RequestProgress* progress = nullptr) const;
    // Print, then Feed(1); results ignored.
    void Println(const PeripheralTools& tools, std::string_view payload) const;
    // ESC @ (1B 40).
    void InitPrint(const PeripheralTools& tools) const;
    // GS ! n: 1D 21 20 for size 2, 1D 21 30 for size 3, else 1D 21 10.
    void SetFontSize(const PeripheralTools& tools, int size) const;
    // ESC d n (1B 64 0n) for n 0..9; any other n prints nothing.
    void Feed(const PeripheralTools& tools, int n) const;
    // LF, ESC i (0A 1B 69).
    void CutPaper(const PeripheralTools& tools) const;
    // The activation receipt: ten jobs, one after another. The first job that
    // fails is logged ("Activation receipt on queue Q: job N of 10 failed:
    // ...") and ends the receipt: the jobs after it are not handed over
    // ("... jobs N+1 to 10 not handed over"), so that a printer that hangs
    // holds the caller up for one print bound at most.
    void PrintActivationCode(const PeripheralTools& tools, std::string_view code) const;

private:
    // Decodes `hexText` and prints it as one job; nothing when it does not
    // decode.
    std::optional<broker::Reply> printHex(const PeripheralTools& tools, const std::string& hexText) const;
};

// A Core API client for `baseUrl` with the bearer-token editor for `token`,
// sending with `executor`.
[[nodiscard]] base::Result<cloud::Client> NewClient(const std::string& baseUrl, const std::string& token,
                                                    const cloud::ExecutorOptions& executor = {});

// Deletes `fileName`; on failure logs "unable to remove tmp print file" and
// then the error's text, as two lines.
void removeFile(const std::string& fileName);

}  // namespace tavix::peripheral
