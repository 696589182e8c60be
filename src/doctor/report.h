#pragma once

#include <string>
#include <string_view>
#include <vector>

// What tavix-doctor found on a box: one finding per check, each with the
// fix when something is wrong, and whether the box is ready as a whole.
namespace tavix::doctor {

enum class Verdict {
    kOk,       // as it should be
    kNote,     // worth knowing, does not keep the agent from working
    kProblem,  // the agent cannot do its job until it is fixed
};

struct Finding {
    Verdict verdict = Verdict::kOk;
    std::string subject;  // what was checked, e.g. "tool lpr"
    std::string detail;   // what was found
    std::string fix;      // what to do about it (empty when nothing)
};

// Replaces every occurrence of each secret in `text` by "***". Secrets
// shorter than 3 bytes are ignored (they would blot out ordinary text).
std::string scrub(std::string text, const std::vector<std::string>& secrets);

class Report {
public:
    void ok(std::string subject, std::string detail);
    void note(std::string subject, std::string detail, std::string fix = {});
    void problem(std::string subject, std::string detail, std::string fix);

    // Texts that must never be printed (token, broker password, ...).
    void addSecret(std::string secret);

    const std::vector<Finding>& findings() const { return findings_; }
    int problems() const;
    bool ready() const { return problems() == 0; }

    // The whole report as printed: one line per finding, "  fix: ..." under
    // it when there is one, then the verdict on the box. Every secret scrubbed.
    std::string render(std::string_view nextStep) const;

private:
    std::vector<Finding> findings_;
    std::vector<std::string> secrets_;
};

}  // namespace tavix::doctor
