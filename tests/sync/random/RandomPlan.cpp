#include "RandomPlan.h"

#include <QtGlobal>

#include <iterator>
#include <random>
#include <sstream>
#include <utility>

namespace random_run {

namespace {

// Whether the step's act involves its other device.
bool Races(const Step& step) {
    switch (step.act) {
    case Act::New:
    case Act::Rename:
        return step.variant != 0;
    case Act::MassDelete:
    case Act::Race:
    case Act::KillAt:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string Describe(const Step& step) {
    std::ostringstream text;
    text << char('A' + step.device) << " " << kActNames[int(step.act)];
    if (step.act == Act::HoldStep)
        text << " \"" << kSteps[step.variant] << "\"";
    else if (step.act == Act::HoldRequest)
        text << " " << kHeldMethods[step.variant];
    else if (step.act == Act::Race)
        text << " (" << kRaces[step.variant] << ")";
    else if (step.act == Act::KillAt)
        text << " \"" << kSteps[step.variant] << "\" (" << kFollowed[step.pick % std::size(kFollowed)] << ")";
    else if (step.variant != 0)
        text << "/" << step.variant;
    // Named when it is not the one of a plan of two devices.
    if (Races(step) && (step.act == Act::Race || step.act == Act::KillAt || step.other != 1 - step.device))
        text << " with " << char('A' + step.other);
    text << " #" << step.pick << " after " << step.delayMs << " ms";
    return text.str();
}

Plan Draw(unsigned seed, bool withLater) {
    std::mt19937 random(seed);
    const auto below = [&](unsigned n) { return int(random() % n); };
    // What came to the run later is drawn from a stream of its own, so that the steps a seed drew
    // for two devices stay as they were.
    std::mt19937 later(seed ^ 0x5bd1e995u);
    const auto laterBelow = [&](unsigned n) { return int(later() % n); };
    Plan plan;
    plan.followsAll[0] = below(2) == 0;
    plan.followsAll[1] = below(3) == 0;
    plan.mass = below(2) == 0;
    plan.massOn[1] = below(3);
    plan.startOn[1] = unsigned(random());
    plan.devices = withLater && laterBelow(3) == 0 ? 3 : 2;
    plan.followsAll[2] = laterBelow(3) == 0;
    plan.massOn[2] = laterBelow(3);
    plan.startOn[2] = unsigned(later());
    // A device and the one that races it.
    const auto pickDevices = [&](Step& step) {
        if (plan.devices == 3 && laterBelow(3) == 0)
            step.device = 2;
        step.other = plan.devices == 2 ? 1 - step.device : (step.device + 1 + laterBelow(2)) % 3;
    };
    // Weights of the user's acts.
    const std::pair<Act, int> weights[] = {
        {Act::Save, 18},  {Act::New, 14}, {Act::Rename, 8},     {Act::Move, 5},     {Act::RenameFolder, 3},
        {Act::Delete, 7}, {Act::RmRf, 4}, {Act::MassDelete, 4}, {Act::Download, 5}, {Act::Look, 5},
        {Act::Settle, 4}, {Act::Quit, 5}, {Act::Offline, 5},    {Act::HoldStep, 3}, {Act::HoldRequest, 4}};
    int total = 0;
    for (const auto& weight : weights)
        total += weight.second;
    // The n-th kill of seed s is at step (s + n) of kSteps: seeds in a row kill at every step.
    unsigned kills = 0;
    const int rounds = 2 + below(2);
    for (int round = 0; round < rounds; ++round) {
        // Steps that end what an earlier one began: (steps to go, the step).
        std::vector<std::pair<int, Step>> closing;
        std::array<bool, kMaxDevices> busy{}; // down, offline or held: no second such act
        const auto addLater = [&](Act act) {
            Step step;
            step.act = act;
            step.device = laterBelow(unsigned(plan.devices));
            step.other = (step.device + 1 + laterBelow(unsigned(plan.devices) - 1)) % plan.devices;
            step.variant = act == Act::Race ? laterBelow(unsigned(std::size(kRaces)))
                                            : int((seed + kills++) % std::size(kSteps));
            step.pick = unsigned(later() % 1000);
            step.delayMs = laterBelow(3) == 0 ? laterBelow(1500) : laterBelow(200);
            plan.steps.push_back(step);
            if (act == Act::KillAt) { // started again if it was killed
                Step start;
                start.act = Act::Start;
                start.device = step.device;
                start.variant = laterBelow(2);
                start.delayMs = laterBelow(1000);
                closing.emplace_back(laterBelow(3), start);
            }
        };
        const int count = 3 + below(4);
        for (int i = 0; i < count; ++i) {
            // One of the later acts, before the step.
            if (withLater && laterBelow(5) == 0)
                addLater(laterBelow(2) == 0 ? Act::Race : Act::KillAt);
            Step step;
            int at = below(unsigned(total));
            for (const auto& weight : weights) {
                if ((at -= weight.second) < 0) {
                    step.act = weight.first;
                    break;
                }
            }
            if (step.act == Act::MassDelete && !plan.mass)
                step.act = Act::Delete;
            step.device = below(2);
            pickDevices(step);
            step.pick = unsigned(random() % 1000);
            step.delayMs = below(3) == 0 ? below(1500) : below(200);
            const auto close = [&](Act act, int after, int variant = 0) {
                Step end;
                end.act = act;
                end.device = step.device;
                end.other = step.other;
                end.variant = variant;
                end.delayMs = below(1000);
                closing.emplace_back(after, end);
            };
            switch (step.act) {
            case Act::Save:
            case Act::New:
            case Act::Rename:
                step.variant = below(3);
                if (step.act != Act::Save && qEnvironmentVariableIsSet("NIMBO_RANDOM_NO_RACE"))
                    step.variant = 0;
                break;
            case Act::RmRf:
                step.variant = below(2);
                break;
            case Act::MassDelete:
                step.variant = below(4);
                if (below(2) == 0) { // the other device's user works in the folder while the question waits
                    Step edit;
                    edit.act = Act::Save;
                    edit.device = step.other;
                    edit.other = step.device;
                    edit.variant = 3;
                    edit.pick = unsigned(random() % 1000);
                    edit.delayMs = below(300);
                    closing.emplace_back(0, edit);
                }
                if (below(2) == 0) { // answered at once, and maybe the device quits right after
                    close(Act::Answer, below(3));
                    if (below(3) == 0) {
                        close(Act::Quit, 0, below(2));
                        close(Act::Start, 1 + below(2));
                    }
                }
                break;
            case Act::Quit:
            case Act::Offline:
            case Act::HoldStep:
            case Act::HoldRequest:
                if (busy[size_t(step.device)]) {
                    step.act = Act::Look;
                    break;
                }
                busy[size_t(step.device)] = true;
                step.variant = step.act == Act::Quit       ? below(2)
                               : step.act == Act::Offline  ? below(4)
                               : step.act == Act::HoldStep ? below(2)
                                                           : below(6);
                close(step.act == Act::Quit      ? Act::Start
                      : step.act == Act::Offline ? Act::Online
                                                 : Act::Release,
                      1 + below(3), step.act == Act::Quit ? below(2) : 0);
                break;
            default:
                break;
            }
            plan.steps.push_back(step);
            for (auto it = closing.begin(); it != closing.end();) {
                if (it->first-- == 0) {
                    plan.steps.push_back(it->second);
                    it = closing.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (withLater && kills == 0) // every plan has one
            addLater(Act::KillAt);
        for (const auto& end : closing)
            plan.steps.push_back(end.second);
        plan.steps.push_back(Step{});
    }
    return plan;
}

} // namespace random_run
