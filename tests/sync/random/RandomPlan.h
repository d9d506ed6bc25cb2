#pragma once
// The plan of the randomized two-device run: which devices there are, what each holds at the start
// and the steps its users take, drawn from a seed alone (the same seed gives the same plan on any
// machine). Devices A and B are in every plan, and a third device C of the same user in some; the
// steps drawn for A and B are those of the first plans, C taking some of them and the later acts
// (races of a move with a folder's change, kills while following the cloud) coming in between.

#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace random_run {

constexpr int kDeleteLimit = 100; // the account's limit of deletions without a question
constexpr int kMassFiles = 110;   // above it
constexpr int kMaxDevices = 3;

enum class Act {
    Save,         // variant: 0 in place, 1 through "<name>.tmp", 2 through ".goutputstream-XXXXXX", 3 in m/
                  // (a file of it edited, or a new one)
    New,          // variant: 0 here only, 1 the same name on the other device, 2 the name in another case
    Rename,       // variant: 0 plain, 1 the other device takes the new name, 2 the same with the rename held
    Move,         // a file into another folder
    RenameFolder, //
    Delete,       //
    RmRf,         // variant: 0 rm -rf of a small folder, 1 and a file of its name put in its place
    MassDelete,   // rm -rf of m/; variant bit 0: this device keeps, bit 1: the other device keeps
    Answer,       // answers this device's question now (with the answer drawn for it)
    Download,     // asks for a file this device does not hold
    Look,         // asks for the cloud's version (request 4)
    Settle,       // waits until this device is idle, as a user waits for the tray icon
    Quit,         // variant: 0 clean, 1 killed
    Start,        // variant: 1 waits until the cloud is compared
    Offline,      // variant: 0 its requests fail (503), 1 reset, 2 held, 3 the process stopped
    Online,       //
    HoldStep,     // the engine held at a step; variant: kSteps[variant], one of the first two
    HoldRequest,  // its next request of a method held (kHeldMethods[variant])
    Release,      // ends HoldStep and HoldRequest
    Check,        // both devices brought back and settled, then the checks
    Race,         // a move or rename racing the other device's change of its folder (kRaces[variant])
    KillAt,       // the other device changes the cloud, this one is killed at kSteps[variant] following it
};
inline constexpr const char* kActNames[] = {
    "save",      "new",          "rename",  "move",   "rename-folder", "delete", "rm-rf",   "mass-delete",
    "answer",    "download",     "look",    "settle", "quit",          "start",  "offline", "online",
    "hold-step", "hold-request", "release", "check",  "race",          "kill-at"};
// The engine's steps (coredrv's HoldAt and KillAt) a device is held or killed at. Holds take the
// first two, kills any: a step the engine does not reach is no kill.
inline constexpr const char* kSteps[] = {"tree fetched",  "walk begun",  "local moved",   "journal committed",
                                         "move recorded", "move parked", "move unparked", "made way"};
// What a Race does: this device's act, then the other's.
inline constexpr const char* kRaces[] = {
    "rm -rf a folder / a move out of it", "a move into a folder / its rename",
    "a folder's rename / its rename", "a move into a folder / its rm -rf",
    "a folder's rename / a move out of it"};
// Acts of variants a plan draws seldom: each plan with the later acts holds two, seed s the
// (s % 12)-th of each half, so that any twelve seeds in a row hold them all.
inline constexpr std::pair<Act, int> kCovered[] = {
    {Act::HoldRequest, 0}, {Act::HoldRequest, 1}, {Act::HoldRequest, 2}, {Act::HoldRequest, 3},
    {Act::HoldRequest, 4}, {Act::HoldRequest, 5}, {Act::MassDelete, 0},  {Act::MassDelete, 1},
    {Act::MassDelete, 2},  {Act::MassDelete, 3},  {Act::Offline, 3},     {Act::Offline, 0},
    {Act::Offline, 1},     {Act::Offline, 2},     {Act::HoldStep, 0},    {Act::HoldStep, 1},
    {Act::RmRf, 1},        {Act::Quit, 0},        {Act::Quit, 1},        {Act::Rename, 1},
    {Act::Rename, 2},      {Act::New, 1},         {Act::New, 2},         {Act::Save, 2}};
constexpr size_t kCoveredHalf = std::size(kCovered) / 2;
// The cloud change the other device makes before a KillAt (by the step's pick).
inline constexpr const char* kFollowed[] = {"a folder renamed", "a file moved", "two files swapped"};
// The methods whose next request is held.
inline constexpr const char* kHeldMethods[] = {"File.recycle",  "File.rename",  "File.move",
                                               "Upload.commit", "Sync.getAddr", "Incr.getIncrGlobal"};
// The small start files, written on A.
inline constexpr const char* kStartFiles[] = {"d1.txt",         "doc.txt", "docs/a.txt", "docs/b.txt",
                                              "docs/sub/c.txt", "x/f.txt", "x/g.txt",    "y1/h.txt"};

struct Step {
    Act act = Act::Check;
    int device = 0;
    int other = 1;     // the device whose user races this one
    unsigned pick = 0; // which item: taken modulo what is there when the step runs
    int variant = 0;
    int delayMs = 0; // before the step
};

// Which devices there are, what each holds at the start, and the steps.
struct Plan {
    int devices = 2;
    std::array<bool, kMaxDevices> followsAll{}; // the device asked for the whole cloud
    bool mass = false;                          // the start has m/ with kMassFiles files
    // Of a device other than A (which wrote the start): what it downloads of m/ (0 nothing, 1 one
    // file, 2 all), and bits of which small start files.
    std::array<int, kMaxDevices> massOn{};
    std::array<unsigned, kMaxDevices> startOn{};
    std::vector<Step> steps;
};

// One line of the plan's listing: "A save/1 #262 after 66 ms".
std::string Describe(const Step& step);
// The plan of `seed`; without `later`, of A and B with the acts of the first plans only.
Plan Draw(unsigned seed, bool later = true);

} // namespace random_run
