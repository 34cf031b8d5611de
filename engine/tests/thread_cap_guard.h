#pragma once
// Restores the engine's thread cap when a test that changes it ends.

#include "jet/parallel.h"

class ThreadCapGuard {
public:
    ThreadCapGuard() : _saved(jet::maxNumberOfThreads()) {}
    ~ThreadCapGuard() { jet::setMaxNumberOfThreads(_saved); }
    ThreadCapGuard(const ThreadCapGuard&) = delete;
    ThreadCapGuard& operator=(const ThreadCapGuard&) = delete;

private:
    unsigned int _saved;
};
