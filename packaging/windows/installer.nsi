; The per-user installer of Ardvale Companion: no administrator rights, the
; programs in %LOCALAPPDATA%\Programs\Ardvale Companion, a Start-menu
; shortcut and an entry in the user's list of installed programs.
; Built by cmake/windows/Installer.cmake, which defines:
;   VERSION       the program's version (major.minor.patch)
;   OUTFILE       the setup program to write
;   ICON          the program's .ico
;   FILE_LIST     an .nsh with the macros ArdvaleInstallFiles and
;                 ArdvaleRemoveFiles (programs, DLLs, licences)
;   MAIN_PROGRAM  the file name the shortcut starts
;   PICTURE       the finish page's picture (164 x 314, BMP), drawn from the icon
; and, for a signed build, SIGN_SCRIPT and SIGN_SETTINGS (cmake/windows/sign.sh
; and the settings it reads), with which the uninstaller and the installer
; are signed as they are written.
; Silent use: setup.exe /S [/D=folder]; uninstall.exe /S. Both end a running
; program before they change its files, and fail with status 2, changing
; nothing, when it does not end.

; A 64-bit installer for 64-bit programs: it also runs under a 64-bit-only
; Wine, and refuses 32-bit Windows.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${FILE_LIST}"

!define PRODUCT "Ardvale Companion"
!define PUBLISHER "Ardvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ArdvaleCompanion"
; The value the program writes when the user asks it to start with Windows.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Ardvale Companion"
; The Evergreen WebView2 runtime's client id, under which EdgeUpdate records
; the installed version ("pv").
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
!define NPCAP_URL "https://npcap.com/#download"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The running program's window, and the message that asks it to end in
; order, as its Quit does (src/shell: kWindowClass, quitRequestMessage).
!define WINDOW_CLASS "ArdvaleCompanionWindow"
!define QUIT_MESSAGE "ArdvaleCompanionQuit"
; How long the program may take to end: it closes its queue and stops
; capturing first.
!define QUIT_WAIT_MS 20000

!ifdef SIGN_SETTINGS
!uninstfinalize 'bash "${SIGN_SCRIPT}" "${SIGN_SETTINGS}" "%1"' = 0
!finalize 'bash "${SIGN_SCRIPT}" "${SIGN_SETTINGS}" "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURE}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${PRODUCT} is installed.$\r$\n$\r$\nTo read the game's traffic it needs the Npcap capture driver, which is not part of this setup. If Npcap is not installed yet, get it from npcap.com."
!define MUI_FINISHPAGE_LINK "Download Npcap"
!define MUI_FINISHPAGE_LINK_LOCATION "${NPCAP_URL}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${MAIN_PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Run ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be removed from the folder below. Your settings and the prices still waiting to be sent stay in %AppData%\ardvale; delete that folder yourself to remove them too."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Leaves "1" on the stack when EdgeUpdate records an installed WebView2
; runtime for the whole machine or for this user, "0" otherwise.
Function WebView2Installed
  Push $0
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $0 "0"
  ${Else}
    StrCpy $0 "1"
  ${EndIf}
  Exch $0
FunctionEnd

; Ends a running copy of the program before its files are replaced or
; removed: the files of a running program are locked, and replacing some of
; them would leave old and new mixed. When it does not end, the user is told
; and nothing is changed.
!macro EndRunningProgram un
Function ${un}EndRunningProgram
  Push $0
  Push $1
  Push $2
  Push $3
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 != 0
    DetailPrint "Ending the running ${PRODUCT}"
    StrCpy $2 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r2) i'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r2) p .r3'
    System::Call 'user32::RegisterWindowMessageW(w "${QUIT_MESSAGE}") i .r1'
    System::Call 'user32::PostMessageW(p r0, i r1, p 0, p 0) i'
    StrCpy $1 1
    ${If} $3 != 0
      ; 0: the process has ended.
      System::Call 'kernel32::WaitForSingleObject(p r3, i ${QUIT_WAIT_MS}) i .r1'
      System::Call 'kernel32::CloseHandle(p r3) i'
    ${EndIf}
    ${If} $1 != 0
      DetailPrint "${PRODUCT} did not end; nothing was changed"
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is running and could not be ended, so nothing was changed.$\r$\n$\r$\nQuit it from its icon in the notification area (right click, Quit), then try again." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro EndRunningProgram ""
!insertmacro EndRunningProgram "un."

Section "Install"
  SetShellVarContext current
  SetRegView 64
  Call EndRunningProgram
  SetOverwrite on
  !insertmacro ArdvaleInstallFiles
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${MAIN_PROGRAM}" "" "$INSTDIR\${MAIN_PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${MAIN_PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call WebView2Installed
  Pop $0
  ${If} $0 == "0"
    DetailPrint "The Microsoft Edge WebView2 Runtime, which shows the program's window, is not installed: get it from ${WEBVIEW2_URL}"
    ${IfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT} shows its window with the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nOpen its download page (${WEBVIEW2_URL}) now?" /SD IDNO IDNO +2
      ExecShell "open" "${WEBVIEW2_URL}"
    ${EndIf}
  ${EndIf}
  DetailPrint "Capturing needs the Npcap driver, which this setup does not install: get it from ${NPCAP_URL}"
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  SetRegView 64
  Call un.EndRunningProgram
  !insertmacro ArdvaleRemoveFiles
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ; The program's own files outside its folder: the web view's cache and
  ; the log. The user's settings and queue are in the roaming folder.
  RMDir /r "$LOCALAPPDATA\ardvale\WebView2"
  RMDir /r "$LOCALAPPDATA\ardvale\logs"
  RMDir "$LOCALAPPDATA\ardvale"
  DetailPrint "Removed the program's cache and log in $LOCALAPPDATA\ardvale"
  DetailPrint "Your settings and unsent prices are kept in $APPDATA\ardvale; delete that folder to remove them."
SectionEnd
