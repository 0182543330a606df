#pragma once
// Resource ids of the settings program on Windows, shared by program.rc and the code.

// The program's icon: the product mark.
#define PROGRAM_ICON_ID 1
// The carried payload as RCDATA: the service program, the mark icon and the installation guide.
#define PAYLOAD_SERVICE_ID 201
#define PAYLOAD_ICON_ID 202
#define PAYLOAD_GUIDE_ID 203
