// TfrmMain: the program's main window and the controller of a run.
//
// The window lists the audio tracks of the disc in the drive, lets the user
// pick a format, a preset and an output folder, and runs the checked tracks
// through the drive layer (a TRunGrabber copies them into WAV files) and, for
// compressed formats, through the conversion component FFConverter, one file
// at a time while the grabber copies the next track ahead.
//
//     TfrmMain --derives--> TsbMainForm (Burner, Actions, drive-layer log)
//              --owns-->    TFFmpegConverter FFConverter, TsbDeviceFinder,
//                           TDeviceMonitor, the drive workers (UnitFunction.h)
//
// Threads. Every handler runs on the main thread. A run's waits (WaitForReport)
// serve the main thread's events and otherwise sleep until a report wakes them:
// the grabber's end of each track and of its work, the component's end of a
// conversion, a worker's end; the window keeps painting meanwhile. Workers
// (grab, drive search, tray) and the component's threads never touch a widget:
// they hand their changes to the main thread (queued calls, or a blocking one
// for DiscMessage). Fields shared with them are atomics.
#pragma once

#include "DiscLookup.h"
#include "FFmpegConverter.h"
#include "sbDeviceFinder.h"
#include "sbMainForm.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TsbTrackList;

class QAction;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QToolBar;
class QToolButton;
class TAppWorker;
class TDeviceMonitor;

// One grabbed track of a run: its path without ".wav" and its disc track number.
struct TTrackBase {
    QString Path;
    int TrackNumber = 0;
    int64_t Bytes = 0; // its audio
};

class TfrmMain : public TsbMainForm {
    Q_OBJECT
public:
    TfrmMain();           // FormCreate
    ~TfrmMain() override; // FormDestroy

    // Components.
    QWidget* panInput;
    QTableWidget* lvInput;
    QPushButton* bbSelectAll;
    QPushButton* bbUnSelect;
    QPushButton* bbEjectDisc;
    QWidget* panBack;
    QLabel* labGetting;
    QFrame* Bevel1;
    QLabel* labOne;
    QLabel* labTwo;
    QLabel* labThree;
    QGroupBox* gbOutput;
    QComboBox* cbFormats;
    QComboBox* cbPresets;
    QLineEdit* edtOutPath;
    QPushButton* bbBrowse;
    QGroupBox* gbBurn;
    QProgressBar* pbProgress;
    QLabel* labShowMessage;
    QPushButton* bbConvert;
    QToolBar* tbMenu;
    QToolButton* tbContact;
    QMenu* pmContact;
    QAction* pmOurSite;
    QAction* pmEmail;
    QAction* pmNews;
    QAction* actEjectDrive;
    QAction* actSelectAll;
    QAction* actUnSelect;
    QAction* actBrowse;
    QAction* actConvert;
    TFFmpegConverter* FFConverter;

    // State (main thread unless marked).
    std::atomic<bool> ConversionFinished{false}; // set by the component's notifier thread
    std::atomic<bool> GrabFailed{false};         // a track could not be read (the grab worker)
    std::atomic<bool> GrabDone{true};            // the grab worker's end-of-work signal
    std::atomic<bool> StopRequested{false};      // the user stopped the run (read by the grabber)
    int DiscMessage = 0;                         // registered event type
    // Results of the last drive scan: written by the search worker, read on the
    // main thread while that worker waits for DiscMessage to be handled.
    bool DriveFound = false;
    // Why no drive can be used although one is there (the first drive's reason, such as
    // no rights to it); empty when there is simply none.
    QString NoDriveText;
    bool AllDrivesEmpty = true;
    bool AudioDiscFound = false;
    QString RefusedDrive; // the path of the first drive whose disc is not usable, or empty
    // The drive the eject button acts on (main thread): the drive whose disc is listed;
    // after that disc has left, still that drive (its tray is to be closed); when the
    // last search listed nothing, empty: the first drive.
    QString TrayDrive;
    std::unique_ptr<TsbDeviceFinder> DeviceFinder;
    TsbDeviceItem* ChosenDevice = nullptr; // owned by DeviceFinder->Devices
    QString OutputExt = QStringLiteral(".wav");
    QString OutputFolder;
    std::vector<TTrackBase> TrackBases;
    TAppWorker* Grabber = nullptr; // the latest run's grab worker (owned in workers_)

    // The eject button's tag: 0 opens the tray next, 1 closes it.
    int EjectTag() const;
    void SetEjectState(const QString& caption, int tag);

    // Handlers.
    void FormShow();
    bool FormCloseQuery();
    void FormClose();
    void actConvertExecute();
    void actSelectAllExecute();
    void actUnSelectExecute();
    void actSelectAllUpdate();
    void lvInputChange();
    void actBrowseExecute();
    void actEjectDriveExecute();
    void cbFormatsClick();
    void FFConverterProgress(int AIndex, int AFrameNumber, int AFPS, int ACurrentDuration,
                             float AQuality, float ABitRate, int64_t ACurrentSize,
                             int ATotalOutputDuration);
    void FFConverterTerminate(int AIndex, bool AFinished, bool AException,
                              const std::string& AMessage);
    void tbContactMouseDown(Qt::MouseButton button);
    // Pops the contact menu up below its button; from the keyboard with its first item
    // active.
    void ShowContactMenu(bool fromKeyboard);
    void pmOurSiteClick();
    void pmEmailClick();
    void pmNewsClick();
    // The device-change message: 0x8000 arrival, 0x8004 removal complete.
    void WMDeviceChange(int eventCode);

    // Operations.
    void SetWorkState(int state); // 0 working, 1 idle
    void ConvertGrabbedTracks();
    void GrabProgress(int64_t percent); // any thread
    void GrabTracks();                  // on the TRunGrabber worker
    void ScanDrives();                  // on the TFindCDRDevice worker
    void OpenChosenDevice();
    void ListTracks();
    // The listed disc's background lookup (what a run's files are tagged with).
    const TDiscLookup& DiscLookup() const { return discLookup_; }
    TDiscLookup& DiscLookup() { return discLookup_; } // its limits (tests shorten them)
    // Starts the background lookup of the listed disc (offline when the configuration says so).
    void LookUpDisc(const TsbTrackList& tracks);
    bool PrepareLibraries(); // false: the window is closing
    void PrepareDriveLayer();
    void AskOpenFolder(); // any thread
    // Stops the run: the grabber after its track, the conversion at once; the run's
    // unfinished files are removed as it ends. Finished tracks stay.
    void StopRun();
    // A stop signal: stops a run without asking and closes the window after it.
    void StopAndClose();

    // Status line and bar; any thread (the change is made on the main thread).
    void ShowProgress(int percent);
    void ShowStatus(const QString& text);
    void SetEjectEnabled(bool enabled);
    // The window title: the designed caption when idle; during a run the run's place and
    // the time left ("Tonvale - Track 7 of 99 - about 2 min left": the 7th of the run's 99
    // tracks), "Tonvale - Reading Track 1" while a compressed run waits for its first
    // track. Main thread.
    void ShowRunPlace(int place, int count);
    void ShowReading(int trackNumber);
    // Enables or disables a control for the program's own reasons (a run, a search):
    // a control that loses the focus by being disabled gets it back when it is enabled
    // again, unless the focus has been moved meanwhile. Main thread.
    void SetControlEnabled(QWidget* control, bool enabled);

    // Runs work on the main thread: at once there; from another thread it is
    // queued (Post) or queued and waited for (PostAndWait, the blocking call a
    // worker makes to have DiscMessage handled).
    void Post(std::function<void()> work);
    void PostAndWait(std::function<void()> work);
    // Wakes the main thread's waits so that they test their condition again;
    // any thread, after changing what the waits read.
    void Wake();

    // Starts a drive search now, or after the run when one is going.
    void StartDriveSearch();
    void StartTray(bool closeTray);
    // True from SetWorkState(0) to SetWorkState(1).
    bool Working() const { return working_; }
    // Drive workers still running (tests wait for them).
    int RunningWorkers() const;
    TDeviceMonitor* DeviceMonitor() const { return monitor_; }

    // The search worker's lock: one search and its evaluation at a time.
    std::mutex ScanLock;

    // ---- drive selection: the program's argument and a later start ---------------------
    // Searches the drives again (after the run when one is going), taking the drive at
    // `device` (a device or image path, as ResolveDriveArgument gives it) before the
    // others when it holds an audio disc; empty: the first drive with one. Main thread.
    void SelectDrive(const QString& device);
    QString SelectedDrive() const; // any thread

private:
    mutable std::mutex selectedLock_;
    QString selectedDrive_; // guarded by selectedLock_
    // ---- end of drive selection ----------------------------------------------------------

signals:
    // Every text the status line shows, in order (for tests and logs).
    void StatusShown(const QString& text);

protected:
    bool event(QEvent* e) override; // WndProc
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override; // Enter presses Convert
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override; // a new title is announced to screen readers
    void closeEvent(QCloseEvent* e) override;

private:
    void CreateComponents();
    // Keeps the output folder, the format and the preset in the INI for the next start.
    void RememberChoices();
    // A button that shows an action's caption (with its Alt key) and enabled state and
    // triggers it.
    void BindButton(QPushButton* button, QAction* action);
    void StartWorker(TAppWorker* worker);
    // Runs drive work on a worker while the window goes on painting and serving its events,
    // and rethrows what the work threw: a drive that spins up holds the window up no more.
    // Main thread.
    void OnDriveWorker(std::function<void()> work);
    void ReapWorkers();
    void WaitForWorkers();
    // Serves events until `done` holds (tested on the main thread after each
    // round); sleeps while there are none. Only state whose change is followed
    // by Wake() may end it.
    void WaitForReport(const std::function<bool()>& done);
    void RemoveRunFiles();
    void SetStatusNow(const QString& text);
    Q_INVOKABLE void DrainMail();

    bool shown_ = false;
    bool working_ = false;
    bool closing_ = false;
    bool scanPending_ = false; // an arrival came during a run: search after it
    bool listing_ = false;
    bool closeAfterRun_ = false; // the run was stopped to close the window
    bool closePending_ = false;  // a close came during a drive search or listing
    int runTask_ = -1;           // the conversion task running now
    // The listed disc's names, looked up in the background for the files' tags; the track
    // the running conversion makes (read on its thread when the file is finished).
    TDiscLookup discLookup_;
    std::atomic<int> taggedTrack_{0};
    std::atomic<meta::TTagKind> taggedKind_{meta::TTagKind::None};
    // The running conversion's file was finished before the lookup had answered: it is
    // tagged when the lookup answers.
    std::atomic<bool> lateTag_{false};
    // The lookup has ended (main thread): the status line says where the names came from,
    // or that none were found, and how many finished files were tagged late.
    void LookupEnded(const std::shared_ptr<const meta::TLookupResult>& result, int tagged,
                     const QStringList& failed);
    // How each track of TrackBases ended on the grab worker: 0 not yet, 1 read, 2 not read;
    // and the failure text of each track that was not read, in run order.
    mutable std::mutex endsLock_;
    std::vector<int> trackEnds_; // guarded by endsLock_
    QStringList readFailures_;   // guarded by endsLock_
    int TrackEnd(size_t index) const;
    void SetTrackEnd(int index, const QString& failure); // the grab worker
    // What the end box says about a run that lost tracks: every unread track's reason, then
    // the conversion's failure; empty when nothing was lost.
    QString RunFailureText() const;
    // The listed disc's id (from its TOC), for knowing the files an earlier rip of the same
    // disc wrote into an output folder; empty when no disc is listed.
    QString discId_;
    // True when the run may write into the output folder: none of its files is there, they
    // were all written by a rip of the listed disc, or the user says to replace them.
    bool MayReplaceFiles(const std::vector<int>& rows);
    // Notes the files the run made (madeFiles_) as the listed disc's.
    void RememberWrittenFiles();
    // Names of the run's complete files in the output folder.
    QStringList madeFiles_;
    int runLock_ = -1;   // the run's lock on its output folder
    QString grabError_;  // the grabber's failure in full (its worker, then the main thread)
    QString runError_;   // what the dialog says about a failed run
    int tracksMade_ = 0; // tracks of the run that are complete in the output folder
    QString runFolder_;  // the folder of this run's WAV files (compressed formats)
    bool runFolderCreated_ = false; // that folder was made by the run
    QString tempCreated_;           // "Temp/" when the run made it
    QString caption_;               // the designed window caption
    // The run's place for its title: the track (1-based, 0: none), their count, the
    // current file's percent, the read's percent, and the run's clock.
    int runPlace_ = 0;
    int runCount_ = 0;
    int runPercent_ = 0;
    int readingTrack_ = 0;            // "Reading Track N" before the first conversion
    std::atomic<int> grabPercent_{0}; // the grabber's percent of the track it reads
    QElapsedTimer runClock_;
    void ShowRunTitle();
    QPointer<QWidget> parkedFocus_; // a control disabled while it had the focus
    QPointer<QWidget> parkedAt_;    // where the focus went then
    std::vector<std::unique_ptr<TAppWorker>> workers_;
    std::mutex mailLock_;
    std::vector<std::function<void()>> mail_; // guarded by mailLock_
    TDeviceMonitor* monitor_ = nullptr;
};

// SIGTERM, SIGINT and SIGHUP stop the window's run and close it, as closing it and
// answering Yes would (without asking). Call on the main thread; the window may go
// away later (the signals then do nothing). Null restores the default actions.
void InstallStopSignals(TfrmMain* window);
