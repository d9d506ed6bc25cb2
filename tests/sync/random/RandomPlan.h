#pragma once
// The plan of the randomized two-device run: what each device holds at the start and the steps its
// users take, drawn from a seed alone (the same seed gives the same plan on any machine).

#include <array>
#include <string>
#include <vector>

namespace random_run {

constexpr int kMassFiles = 110; // above the account's limit of deletions without a question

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
    HoldStep,     // the engine held at a step; variant: 0 "tree fetched", 1 "walk begun"
    HoldRequest,  // its next request of a method held (kHeldMethods[variant])
    Release,      // ends HoldStep and HoldRequest
    Check,        // both devices brought back and settled, then the checks
};
inline constexpr const char* kActNames[] = {"save",   "new",       "rename",       "move",    "rename-folder",
                                            "delete", "rm-rf",     "mass-delete",  "answer",  "download",
                                            "look",   "settle",    "quit",         "start",   "offline",
                                            "online", "hold-step", "hold-request", "release", "check"};
// The engine's steps a device is held at.
inline constexpr const char* kSteps[] = {"tree fetched", "walk begun"};
// The methods whose next request is held.
inline constexpr const char* kHeldMethods[] = {"File.recycle",  "File.rename",  "File.move",
                                               "Upload.commit", "Sync.getAddr", "Incr.getIncrGlobal"};
// The small start files, written on A.
inline constexpr const char* kStartFiles[] = {"d1.txt",         "doc.txt", "docs/a.txt", "docs/b.txt",
                                              "docs/sub/c.txt", "x/f.txt", "x/g.txt",    "y1/h.txt"};

struct Step {
    Act act = Act::Check;
    int device = 0;
    unsigned pick = 0; // which item: taken modulo what is there when the step runs
    int variant = 0;
    int delayMs = 0; // before the step
};

// What each device holds at the start, and the steps.
struct Plan {
    std::array<bool, 2> followsAll{}; // the device asked for the whole cloud
    bool mass = false;                // the start has m/ with kMassFiles files
    int massOnB = 0;                  // what B downloads of m/: 0 nothing, 1 one file, 2 all
    unsigned startOnB = 0;            // bits: which small start files B downloads
    std::vector<Step> steps;
};

// One line of the plan's listing: "A save/1 #262 after 66 ms".
std::string Describe(const Step& step);
// The plan of `seed`.
Plan Draw(unsigned seed);

} // namespace random_run
