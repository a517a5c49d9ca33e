// File selection by drop: both the main window and its picture accept files.
#pragma once

#include <wx/dnd.h>

class MyFrame;

class MyFileDropTarget : public wxFileDropTarget {
public:
    explicit MyFileDropTarget(MyFrame* frame) : frame_(frame) {}
    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& paths) override;

private:
    MyFrame* frame_;  // the window whose file the drop replaces; the routines reach it through main_frame
};
