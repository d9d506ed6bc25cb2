#include "RandomPlan.h"

#include <QtGlobal>

#include <random>
#include <sstream>
#include <utility>

namespace random_run {

std::string Describe(const Step& step) {
    std::ostringstream text;
    text << char('A' + step.device) << " " << kActNames[int(step.act)];
    if (step.act == Act::HoldStep)
        text << " \"" << kSteps[step.variant] << "\"";
    else if (step.act == Act::HoldRequest)
        text << " " << kHeldMethods[step.variant];
    else if (step.variant != 0)
        text << "/" << step.variant;
    text << " #" << step.pick << " after " << step.delayMs << " ms";
    return text.str();
}

Plan Draw(unsigned seed) {
    std::mt19937 random(seed);
    const auto below = [&](unsigned n) { return int(random() % n); };
    Plan plan;
    plan.followsAll = {below(2) == 0, below(3) == 0};
    plan.mass = below(2) == 0;
    plan.massOnB = below(3);
    plan.startOnB = unsigned(random());
    // Weights of the user's acts.
    const std::pair<Act, int> weights[] = {
        {Act::Save, 18},  {Act::New, 14}, {Act::Rename, 8},     {Act::Move, 5},     {Act::RenameFolder, 3},
        {Act::Delete, 7}, {Act::RmRf, 4}, {Act::MassDelete, 4}, {Act::Download, 5}, {Act::Look, 5},
        {Act::Settle, 4}, {Act::Quit, 5}, {Act::Offline, 5},    {Act::HoldStep, 3}, {Act::HoldRequest, 4}};
    int total = 0;
    for (const auto& weight : weights)
        total += weight.second;
    const int rounds = 2 + below(2);
    for (int round = 0; round < rounds; ++round) {
        // Steps that end what an earlier one began: (steps to go, the step).
        std::vector<std::pair<int, Step>> closing;
        std::array<bool, 2> busy{}; // down, offline or held: no second such act
        const int count = 3 + below(4);
        for (int i = 0; i < count; ++i) {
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
            step.pick = unsigned(random() % 1000);
            step.delayMs = below(3) == 0 ? below(1500) : below(200);
            const auto close = [&](Act act, int after, int variant = 0) {
                Step end;
                end.act = act;
                end.device = step.device;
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
                    edit.device = 1 - step.device;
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
        for (const auto& end : closing)
            plan.steps.push_back(end.second);
        plan.steps.push_back(Step{});
    }
    return plan;
}

} // namespace random_run
