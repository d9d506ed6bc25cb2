#include "RandomPlan.h"

#include <QtGlobal>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <utility>

namespace random_run {

namespace {

using Below = std::function<int(unsigned)>;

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
    const Below below = [&](unsigned n) { return int(random() % n); };
    // What came to the run later is drawn from a stream of its own, so that the steps a seed drew
    // for two devices stay as they were.
    std::mt19937 later(seed ^ 0x5bd1e995u);
    const Below laterBelow = [&](unsigned n) { return int(later() % n); };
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
    // Weights of the user's acts.
    const std::pair<Act, int> weights[] = {
        {Act::Save, 18},  {Act::New, 14}, {Act::Rename, 8},     {Act::Move, 5},     {Act::RenameFolder, 3},
        {Act::Delete, 7}, {Act::RmRf, 4}, {Act::MassDelete, 4}, {Act::Download, 5}, {Act::Look, 5},
        {Act::Settle, 4}, {Act::Quit, 5}, {Act::Offline, 5},    {Act::HoldStep, 3}, {Act::HoldRequest, 4}};
    int total = 0;
    for (const auto& weight : weights)
        total += weight.second;
    // Every plan with the later acts has a kill and a race, the n-th of seed s being the (s + n)-th
    // of its table, and two of the rare acts (kCovered): any twelve seeds in a row hold each.
    unsigned kills = 0;
    unsigned races = 0;
    const std::pair<Act, int> covered[] = {kCovered[seed % kCoveredHalf],
                                           kCovered[kCoveredHalf + seed % kCoveredHalf]};
    const bool drawnMass = plan.mass; // the first plans' steps stay as they were
    if (withLater && covered[0].first == Act::MassDelete)
        plan.mass = true;
    const int rounds = 2 + below(2);
    for (int round = 0; round < rounds; ++round) {
        // Steps that end what an earlier one began: (steps to go, the step).
        std::vector<std::pair<int, Step>> closing;
        std::array<bool, kMaxDevices> busy{}; // down, offline or held: no second such act
        // Gives the step its variant and the steps that end it, drawn by `below`.
        const auto shape = [&](Step& step, const Below& below) {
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
                    edit.pick = unsigned(below(1000));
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
            case Act::Race:
                step.variant = int((seed + races++) % std::size(kRaces));
                break;
            case Act::KillAt:
                step.variant = int((seed + kills++) % std::size(kSteps));
                close(Act::Start, below(3), below(2)); // started again if it was killed
                break;
            default:
                break;
            }
        };
        // A later act of any device (one free to go down, offline or held), racing any other.
        const auto addLater = [&](Act act, int variant) {
            Step step;
            step.act = act;
            step.device = laterBelow(unsigned(plan.devices));
            for (int free = 0; free < plan.devices && busy[size_t(step.device)]; ++free)
                step.device = (step.device + 1) % plan.devices;
            step.other = (step.device + 1 + laterBelow(unsigned(plan.devices) - 1)) % plan.devices;
            step.pick = unsigned(later() % 1000);
            step.delayMs = laterBelow(3) == 0 ? laterBelow(1500) : laterBelow(200);
            shape(step, laterBelow);
            if (variant >= 0 && step.act == act) // a rare act's variant (not made a look)
                step.variant = variant;
            plan.steps.push_back(step);
        };
        const int count = 3 + below(4);
        // The rare acts come in round 0 from a drawn step on, once a device is free for them.
        int coveredAt[std::size(covered)] = {-1, -1};
        for (int& at : coveredAt)
            at = withLater && round == 0 ? laterBelow(unsigned(count)) : count;
        const auto addCovered = [&](int i) {
            for (size_t c = 0; c < std::size(covered); ++c) {
                const bool downs = covered[c].first == Act::Quit || covered[c].first == Act::Offline ||
                                   covered[c].first == Act::HoldStep || covered[c].first == Act::HoldRequest;
                const bool free = std::find(busy.begin(), busy.begin() + plan.devices, false) !=
                                  busy.begin() + plan.devices;
                if (coveredAt[c] >= 0 && i >= coveredAt[c] && (free || !downs)) {
                    addLater(covered[c].first, covered[c].second);
                    coveredAt[c] = -1;
                }
            }
        };
        for (int i = 0; i < count; ++i) {
            // The later acts, before the step.
            addCovered(i);
            if (withLater && laterBelow(5) == 0)
                addLater(laterBelow(2) == 0 ? Act::Race : Act::KillAt, -1);
            Step step;
            int at = below(unsigned(total));
            for (const auto& weight : weights) {
                if ((at -= weight.second) < 0) {
                    step.act = weight.first;
                    break;
                }
            }
            if (step.act == Act::MassDelete && !drawnMass)
                step.act = Act::Delete;
            step.device = below(2);
            if (plan.devices == 3 && laterBelow(3) == 0)
                step.device = 2;
            step.other = plan.devices == 2 ? 1 - step.device : (step.device + 1 + laterBelow(2)) % 3;
            step.pick = unsigned(random() % 1000);
            step.delayMs = below(3) == 0 ? below(1500) : below(200);
            shape(step, below);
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
        if (withLater && round == 0 && kills == 0)
            addLater(Act::KillAt, -1);
        if (withLater && round == 0 && races == 0)
            addLater(Act::Race, -1);
        for (const auto& end : closing)
            plan.steps.push_back(end.second);
        closing.clear();
        if (withLater && round == 0) { // what found no device free: once every one is back
            busy = {};
            addCovered(count);
            for (const auto& end : closing)
                plan.steps.push_back(end.second);
        }
        plan.steps.push_back(Step{});
    }
    return plan;
}

} // namespace random_run
