/*
 * Bodies of the drive workers. Each runs once on its own thread and reaches the window only
 * through the window's thread-safe calls or a hand-off to the main thread.
 */
#include "UnitFunction.h"

#include "UnitMain.h"
#include "UnitPlatform.h"

#include <QCoreApplication>
#include <QEvent>

TAppWorker::TAppWorker(TfrmMain* form) : Form(form) {
    // ended_ is stored before Wake, so a wait woken by Wake already sees Ended true.
    OnTerminate = [this] {
        ended_.store(true);
        Form->Wake();
    };
}

void TRunGrabber::Execute() {
    Form->GrabTracks();
}

void TEjectCloseDevice::Execute() {
    Form->SetEjectEnabled(false);
    if (!CloseTray) {
        // The "wait" commands block until the tray has moved. The button is then set up for the
        // opposite action.
        SendMciString(QStringLiteral("Set cdaudio door open wait"));
        Form->SetEjectState(QStringLiteral("Close Drive"), 1);
    } else {
        SendMciString(QStringLiteral("Set cdaudio door closed wait"));
        Form->SetEjectState(QStringLiteral("Eject Drive"), 0);
        Form->ShowStatus(QStringLiteral("Loading disc information... "));
        if (!AnyCDVolume())
            Form->ShowStatus(QString());
    }
    Form->SetEjectEnabled(true);
}

void TFindCDRDevice::Execute() {
    // One search and its evaluation at a time: both use the window's finder.
    std::lock_guard guard(Form->ScanLock);
    Form->ShowStatus(QStringLiteral("Loading disc information... "));
    Form->SetEjectEnabled(false);
    Form->ScanDrives();
    Form->SetEjectEnabled(true);
    Form->ShowStatus(QString());
    // DiscMessage, handled on the main thread before this worker goes on.
    Form->PostAndWait([form = Form] {
        QEvent message(static_cast<QEvent::Type>(form->DiscMessage));
        QCoreApplication::sendEvent(form, &message);
    });
}

void TDriveCall::Execute() {
    try {
        Work();
    } catch (...) {
        // The exception is kept for the waiting window. Done is stored after it, so a reader that
        // sees Done also sees the failure.
        Outcome->Failure = std::current_exception();
    }
    Outcome->Done.store(true);
}
