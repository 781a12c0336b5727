// What the window shows to screen readers where the toolkit's own accessible objects say
// less than the window means:
//   - the main window is a frame named by its title (a plain top-level widget is exposed
//     as an unnamed client area otherwise);
//   - a drop-down marked by MarkNamedComboBox is named by its accessible name; on Linux the
//     toolkit names a drop-down by its current item, so "Format" and "Preset" would be
//     heard as "WAV" and "WAV - Normal Quality Audio". Its item stays its value;
//   - a tool bar lists only the buttons it shows (the toolkit lists its hidden, unnamed
//     overflow button as well);
//   - a progress bar says its percent as its value but offers no way to change it (the
//     toolkit's value interface is turned into Increase and Decrease actions).
#pragma once

class QComboBox;

namespace winaccess {

// Installs the window's accessible objects; once, before the window is made. Main thread.
void InstallAccessibleObjects();

// Names the drop-down by its accessible name instead of its current item.
void MarkNamedComboBox(QComboBox* combo);

} // namespace winaccess
