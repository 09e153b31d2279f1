// A dispatch for the kernel's tests: each test sets the behaviour of the task
// ids it uses, and every call the kernel makes is recorded in order.
#ifndef TESTS_KERNEL_TEST_DISPATCH_H
#define TESTS_KERNEL_TEST_DISPATCH_H

#include <functional>
#include <map>
#include <vector>

#include "kernel/Timer.h"

namespace kerneltest {

enum class Call { Init, Run, Destroy };

struct CallRecord {
    Call call;
    int id;
    const Thread* task;  // only compared, never read: the task may be gone
};

// What Init, Run and Destroy do for one id; an empty function does nothing.
struct Behaviour {
    std::function<void(Thread*)> init;
    std::function<void(Thread*)> run;
    std::function<void(Thread*)> destroy;
};

std::map<int, Behaviour>& behaviours();
std::vector<CallRecord>& calls();

// The ids of the recorded calls of one kind, in the order they were made.
std::vector<int> idsOf(Call call);
// How many calls of one kind were made for one task record.
int callsFor(Call call, const Thread* task);

}  // namespace kerneltest

#endif
