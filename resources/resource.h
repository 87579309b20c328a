// Resource ids shared by orva.rc and the code. Control ids repeat across
// dialogs (each template has its own set), so each name says its dialog.
#pragma once

// Dialog templates
#define IDD_ADDRESS_ADAPTER 101
#define IDD_CONFIRM 103
#define IDD_PASSWORD 104
#define IDD_CONNECTING 105
#define IDD_UPLOADING 110
#define IDD_SUCCESS 111
#define IDD_WAITING 114
#define IDD_WARNING 139
#define IDD_WELCOME 141
#define IDD_RECOVERY 142
#define IDD_ADDRESS_PHONE 168

// Icon, firmware image, manifest, version
#define IDI_ORVA 106
#define IDR_FIRMWARE 112
#define RT_ORVA_FIRMWARE "ORVA_FIRMWARE"

// Welcome dialog 141
#define IDC_UPGRADE 1028
#define IDC_RECOVER 1029
#define IDC_WELCOME_TEXT 1031

// Warning dialog 139
#define IDC_WARNING_TEXT 1021

// Address dialogs 101 and 168
#define IDC_DEVICE_ADDRESS 1000
#define IDC_ADDRESS_HEADING 1007
#define IDC_ADDRESS_INSTRUCTIONS 1008
#define IDC_ADDRESS_VERSION 1015
#define IDC_LOCAL_ADDRESSES 1017

// Recovery dialog 142 (1017 is its local-address list too)
#define IDC_SERIAL_NUMBER 1027
#define IDC_RECOVERY_INSTRUCTIONS 1030
#define IDC_RECOVERY_HEADING 1031
#define IDC_RECOVERY_VERSION 1032

// Confirmation dialog 103
#define IDC_CONFIRM_SERIAL 1002
#define IDC_CONFIRM_MAC 1003
#define IDC_CONFIRM_SOFTWARE 1004
#define IDC_CONFIRM_HARDWARE 1005
#define IDC_CONFIRM_PRODUCT 1006
#define IDC_CONFIRM_HEADING 1007

// Progress dialogs 105, 114 and 110
#define IDC_PROGRESS 1010
#define IDC_WAITING_TEXT 1032

// Password dialog 104
#define IDC_USER_NAME 1003
#define IDC_PASSWORD 1005
#define IDC_PASSWORD_HELP 1007

// Success dialog 111
#define IDC_SUCCESS_VERSION 1004
#define IDC_SUCCESS_TEXT 1007
