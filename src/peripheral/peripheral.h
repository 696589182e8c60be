#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "broker/queue_server.h"
#include "cloud/core_client.h"
#include "cloud/core_types.h"
#include "config/config.h"
#include "config/config_store.h"
#include "peripheral/hid_backend.h"
#include "peripheral/host_commands.h"
#include "peripheral/print_file.h"

namespace tavix::broker {
class Connection;
}

namespace tavix::peripheral {

// The type indicators the agent sets itself.
inline constexpr std::string_view kReceiptPrinter = "receipt_printer";
inline constexpr std::string_view kCashDrawer = "cash_drawer";

// How long each of the two status reads of a drawer waits for an input
// report before it counts as failed (see CashDrawerStatus).
inline constexpr std::chrono::milliseconds kStatusReadBound{2000};

// One USB device the agent serves: a receipt printer or a cash drawer.
//
// A record is typed as made (both flags false), as a receipt printer
// (SetDeviceLP) or as a cash drawer (SetDeviceHID); the two flags are never
// both true. Vendor and product ids are four hexadecimal digits as the USB
// listing gives them, and enter every name form with their case.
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

    // The HID device layer; null means the system's (hidapi). Tests put a
    // simulated drawer here.
    std::shared_ptr<HidBackend> hid;
    // The bound of each drawer status read.
    std::chrono::milliseconds statusReadBound = kStatusReadBound;
    // Where print files are made (/tmp, named by the system clock).
    PrintFileOptions printFiles;
    // The whole environment of the host commands (lsusb, lpr); when unset,
    // the process environment with what ".env" and "tavix.conf" loaded into
    // it (config::childEnvironment()), taken at each call.
    std::optional<base::ChildEnvironment> commandEnvironment;
    // How long the host commands (presence test, lpr) may run.
    commands::TimeLimits commandTimeLimits;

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
    [[nodiscard]] base::Result<HidDeviceInfo> HIDInfo() const;
    // HIDInfo succeeds with an entry whose vendor and product ids are non-zero.
    [[nodiscard]] bool IsHID() const;
    // Types the record as a cash drawer from the first HID entry (Device, Name
    // from its product string, TypeIndicator, CanPrint false, IsCashDrawer
    // true) and returns true. Errors, record unchanged: the parse error, or
    // "device not found".
    [[nodiscard]] base::Result<bool> SetDeviceHID();
    // Types the record as a receipt printer; the device is not consulted.
    void SetDeviceLP();

    // ---- Presence and registration ----------------------------------------

    // `lsusb -d <vid:pid>` succeeds with output within its time limit. Runs a
    // command.
    [[nodiscard]] bool IsConnected() const;
    // Whether the record's queue has a consumer, asked on a channel opened and
    // closed for this question; false when no channel can be had.
    [[nodiscard]] bool IsConnectedToMessageQueue(broker::Connection& conn) const;
    // The stored identifier is in config.Peripherals (exact match).
    [[nodiscard]] bool IsRegistered(const config::Config& config) const;
    // Appends the stored identifier to the current record's list (no test for
    // an equal entry: callers test IsRegistered first), writes "tavix.conf"
    // and reloads, all under the store's lock. A Step::Reload error means the
    // configuration can no longer be loaded and the process must end.
    [[nodiscard]] config::UpdateStatus AddPeripheralToConfig(config::ConfigStore& store) const;
    // POST /tavixes/<TavixId>/peripherals with identifier GetQueue(), the name
    // (always written, "" when empty) and getPeripheralType(), sent with the
    // bearer token. Any answer whose body decodes is a success, whatever its
    // status. Errors: the request's, or the decoding error. Logs nothing.
    [[nodiscard]] base::Result<cloud::TavixPeripheral> RegisterDevice(const config::Config& config) const;

    // ---- Requests (the queue server's handler) ------------------------------

    // A drawer answers "open" and "status" (exact text) and ignores any other
    // request; a printer prints the request; an untyped record does nothing.
    [[nodiscard]] broker::Reply Action(const std::string& arg) const;
    // Writes the one-byte output report 01: "OK", or empty text and the error
    // (logged as "Finding HID error: ", "Open error: " or "Write failed:" and
    // the error's text). Logs "Written <n> bytes" on success.
    [[nodiscard]] broker::Reply CashDrawerOpen(const std::string& arg) const;
    // Reads two input reports into a one-byte buffer preset to 01 (the first
    // read's outcome is ignored, a failed second read is logged as "Unable to
    // read status: " and the error) and maps the byte: 00 "closed", 80 "open",
    // else empty text and "unknown status". Each read waits at most
    // statusReadBound; a read that runs out counts as failed.
    [[nodiscard]] broker::Reply CashDrawerStatus(const std::string& arg) const;

    // ---- Printing (through the spooler) -----------------------------------

    // One print job: the payload's bytes, unchanged, go to a new temporary
    // file under /tmp that `lpr -P <printQueueName> <file>` hands to the
    // spooler; the file is removed when lpr has ended. "OK"; "ERROR" and the
    // error (file not creatable or not writable whole, as on a full /tmp,
    // in which case lpr is not run; lpr not startable, failing, or killed at
    // its time limit); or, for a record that cannot print, empty text and
    // "unable to print to this peripheral". Logs nothing itself.
    [[nodiscard]] broker::Reply Print(std::string_view payload) const;
    // Print, then Feed(1); results ignored.
    void Println(std::string_view payload) const;
    // ESC @ (1B 40).
    void InitPrint() const;
    // GS ! n: 1D 21 20 for size 2, 1D 21 30 for size 3, else 1D 21 10.
    void SetFontSize(int size) const;
    // ESC d n (1B 64 0n) for n 0..9; any other n prints nothing.
    void Feed(int n) const;
    // LF, ESC i (0A 1B 69).
    void CutPaper() const;
    // The activation receipt: ten jobs, one after another, failures ignored.
    void PrintActivationCode(std::string_view code) const;

private:
    HidBackend& hidBackend() const;
    base::ChildEnvironment hostEnvironment() const;
    // Decodes `hexText` and prints it as one job; nothing when it does not
    // decode.
    void printHex(const std::string& hexText) const;
};

// A Core API client for `baseUrl` with the bearer-token editor for `token`.
[[nodiscard]] base::Result<cloud::Client> NewClient(const std::string& baseUrl, const std::string& token);

// Deletes `fileName`; on failure logs "unable to remove tmp print file" and
// then the error's text, as two lines.
void removeFile(const std::string& fileName);

// The request handler for Serve bound to `record`, which the handler owns.
[[nodiscard]] broker::RequestHandler requestHandler(std::shared_ptr<const Peripheral> record);

}  // namespace tavix::peripheral
