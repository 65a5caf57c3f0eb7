#pragma once

// Shows the modal "Tarvex Update" error box and returns once it is dismissed.
// user32.dll is loaded for it from the system folder only when a box is due,
// so a run without one pays nothing for it and never becomes a GUI process.
void show_error_box();
