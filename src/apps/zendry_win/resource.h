// Resource numbers of zendry.exe, shared by zendry.rc and the C++ code.
#pragma once

#define IDI_APP 1
#define IDI_SYNC0 10  // the eight frames are IDI_SYNC0 to IDI_SYNC0 + 7

#define IDD_SETTINGS 100
#define IDC_NOTICE 101
#define IDC_FAILURE 102
#define IDC_LABEL0 110  // the labels of the five rows, IDC_LABEL0 to IDC_LABEL0 + 4
#define IDC_FIELD0 120  // the five edit fields, in the rows' order

// The tray menu's entries; the main window takes them as WM_COMMAND too.
#define IDM_SETTINGS 200
#define IDM_EDITCONF 201
#define IDM_EXIT 202
