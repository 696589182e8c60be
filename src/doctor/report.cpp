/*
 * Collects findings in the order the checks add them and turns them into one text with a closing
 * verdict. Secrets are kept beside the findings and masked only when render has built the whole
 * text, so a secret may be added after a finding that contains it, but must be added before render
 * is called.
 */
#include "doctor/report.h"

#include <algorithm>

namespace tavix::doctor {

std::string scrub(std::string text, const std::vector<std::string>& secrets)
{
    for (const auto& secret : secrets) {
        if (secret.size() < 3)
            continue;
        // The search resumes 3 bytes on, just past the mask: "abcd" in "xabcdy" is found at 1,
        // leaves "x***y", and the search goes on from 4. Without that step a secret of "***" would
        // match its own mask forever.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

void Report::ok(std::string subject, std::string detail)
{
    findings_.push_back({Verdict::kOk, std::move(subject), std::move(detail), {}});
}

void Report::note(std::string subject, std::string detail, std::string fix)
{
    findings_.push_back({Verdict::kNote, std::move(subject), std::move(detail), std::move(fix)});
}

void Report::problem(std::string subject, std::string detail, std::string fix)
{
    findings_.push_back({Verdict::kProblem, std::move(subject), std::move(detail), std::move(fix)});
}

void Report::addSecret(std::string secret)
{
    if (secret.empty())
        return;
    secrets_.push_back(std::move(secret));
    // Longest first, so a secret that contains another is blotted out whole.
    std::ranges::sort(secrets_, [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

int Report::problems() const
{
    return static_cast<int>(
        std::ranges::count_if(findings_, [](const Finding& f) { return f.verdict == Verdict::kProblem; }));
}

std::string Report::render(std::string_view nextStep) const
{
    std::string out;
    for (const auto& finding : findings_) {
        switch (finding.verdict) {
        case Verdict::kOk:
            out += "ok       ";
            break;
        case Verdict::kNote:
            out += "note     ";
            break;
        case Verdict::kProblem:
            out += "PROBLEM  ";
            break;
        }
        out += finding.subject + ": " + finding.detail + "\n";
        if (!finding.fix.empty())
            out += "         fix: " + finding.fix + "\n";
    }
    if (!nextStep.empty())
        out += "next: " + std::string(nextStep) + "\n";
    int count = problems();
    // Notes are not counted, so a report with notes alone still ends as ready.
    if (count == 0)
        out += "The box is ready.\n";
    else
        out +=
            "The box is NOT ready: " + std::to_string(count) + (count == 1 ? " problem" : " problems") + " to fix.\n";
    // Masking the finished text also covers subjects, fixes and nextStep.
    return scrub(std::move(out), secrets_);
}

}  // namespace tavix::doctor
