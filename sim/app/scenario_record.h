// vboard window --record-scenario: the session written as a scenario for vboard test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "board/board.h"
#include "board/stylus.h"

namespace vbapp {

// Every pen event at its exact instant, and at each checkpoint the screen as a
// PNG beside the file with a step that compares against it: vboard test
// replays the session to the same screens.
class ScenarioRecorder {
public:
    ScenarioRecorder(const std::string& path, const Options& o, vb::Board& board);
    ~ScenarioRecorder();
    ScenarioRecorder(const ScenarioRecorder&) = delete;
    ScenarioRecorder& operator=(const ScenarioRecorder&) = delete;

    void event(const vb::StylusEvent& e);
    // The screen now: FILE-N.png beside FILE.yaml; returns its path.
    std::string checkpoint();
    // The session's end: the replay runs to the same instant.
    void finish(uint64_t ps);
    const std::vector<std::string>& written() const { return written_; }

private:
    void at(uint64_t ps);
    FILE* f_ = nullptr;
    std::string path_;
    vb::Board& board_;
    int scale_, shots_ = 0;
    uint64_t clock_ = 0;  // the scenario's clock: where the last step left it
    std::vector<std::string> written_;
};

}  // namespace vbapp
