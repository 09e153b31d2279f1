/*
 * Supplies the Init, Run and Destroy that tests run with: each call is logged, then handed to the
 * behaviour registered for the task's id. The table and the log live as long as the process, so
 * what one test leaves in them is there for the next unless it is cleared.
 */
#include "tests/support/test_dispatch.h"

namespace kerneltest {

std::map<int, Behaviour>& behaviours() {
    static std::map<int, Behaviour> table;
    return table;
}

std::vector<CallRecord>& calls() {
    static std::vector<CallRecord> log;
    return log;
}

std::vector<int> idsOf(Call call) {
    std::vector<int> ids;
    for (const CallRecord& record : calls()) {
        if (record.call == call) ids.push_back(record.id);
    }
    return ids;
}

int callsFor(Call call, const Thread* task) {
    int n = 0;
    for (const CallRecord& record : calls()) {
        if (record.call == call && record.task == task) ++n;
    }
    return n;
}

// The behaviour is copied before it is called: a behaviour may change the
// table (or delete tasks) while it runs.
static void dispatch(Call call, Thread* task) {
    // Logged before the action runs, so calls made inside it come later in the log, and ids
    // without a behaviour are recorded too.
    calls().push_back({call, task->id, task});
    const auto found = behaviours().find(task->id);
    if (found == behaviours().end()) return;
    std::function<void(Thread*)> action;
    switch (call) {
        case Call::Init: action = found->second.init; break;
        case Call::Run: action = found->second.run; break;
        case Call::Destroy: action = found->second.destroy; break;
    }
    if (action) action(task);
}

}  // namespace kerneltest

void Init(Thread* task) { kerneltest::dispatch(kerneltest::Call::Init, task); }
void Run(Thread* task) { kerneltest::dispatch(kerneltest::Call::Run, task); }
void Destroy(Thread* task) { kerneltest::dispatch(kerneltest::Call::Destroy, task); }
