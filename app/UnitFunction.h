// The application's drive workers: TRunGrabber copies a run's tracks into WAV
// files, TEjectCloseDevice opens or closes the tray, TFindCDRDevice searches
// the drives and has the window evaluate the result, TDriveCall makes one call
// of the window's (a listing's table of contents, a run's lock) for a window
// that waits for it.
//
// Each is created, then started by the main window (StartWorker), runs once
// and ends; the window keeps the object until the body has ended, then joins
// and frees it. A worker never touches a widget: it calls the window's
// thread-safe operations (ShowStatus, SetEjectEnabled, ...) or hands work to
// the main thread. Failures are logged by the drive layer's worker base, never
// unwound out of the thread.
#pragma once

#include "sbThread.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

class TfrmMain;

class TAppWorker : public TsbWorkerThread {
public:
    // Its last act wakes the window's waits (TfrmMain::Wake).
    explicit TAppWorker(TfrmMain* form);
    // True once the body has ended (any thread); Join then returns at once but
    // for the thread's exit.
    bool Ended() const { return ended_.load(); }

protected:
    TfrmMain* Form; // not owned; outlives the worker

private:
    std::atomic<bool> ended_{false};
};

class TRunGrabber : public TAppWorker {
public:
    using TAppWorker::TAppWorker;

protected:
    void Execute() override;
};

class TEjectCloseDevice : public TAppWorker {
public:
    TEjectCloseDevice(bool closeTray, TfrmMain* form) : TAppWorker(form), CloseTray(closeTray) {}
    const bool CloseTray;

protected:
    void Execute() override;
};

class TFindCDRDevice : public TAppWorker {
public:
    using TAppWorker::TAppWorker;

protected:
    void Execute() override;
};

class TDriveCall : public TAppWorker {
public:
    // What the waiting window reads: set once the work has ended, with what it threw.
    struct TOutcome {
        std::atomic<bool> Done{false};
        std::exception_ptr Failure; // written before Done
    };
    TDriveCall(std::function<void()> work, TfrmMain* form)
        : TAppWorker(form), Work(std::move(work)), Outcome(std::make_shared<TOutcome>()) {}
    const std::function<void()> Work;
    // Shared: the window may free the worker once it has ended, before its wait reads this.
    const std::shared_ptr<TOutcome> Outcome;

protected:
    void Execute() override;
};
