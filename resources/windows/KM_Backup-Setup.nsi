; KM_Backup-Setup.exe: installs KM_Backup for the current user, without administrator rights,
; into a folder the user can write, since the settings and the default backup folder live beside
; the program. Built by the package_setup target (cmake/PackWindowsSetup.cmake), which defines
; OUTFILE, ICON, VERSION, VERSION4, SIZE_KB, INSTALL_FILES and UNINSTALL_FILES.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include Sections.nsh
!include WordFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KM_Backup"
!define UNINSTALLER "Deinstallieren.exe"
; Half-second steps to wait for a running KM_Backup to end: a backup in progress is finished
; first. Silent installs have nobody to ask, so they wait longer before they give up.
!define WAIT_STEPS 120
!define WAIT_STEPS_SILENT 1200

Name "KM_Backup"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\KM_Backup"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "KM_Backup ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var WasRunning
Var ServiceWasRunning

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "Willkommen zur Installation von KM_Backup ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "KM_Backup sichert Ihre Access-Datenbank zu jeder vollen Stunde.$\r$\n$\r$\nDas Programm wird nur für Sie installiert und braucht keine Administratorrechte. Ist KM_Backup schon installiert, wird es aktualisiert: Einstellungen, Backup-Protokoll und Sicherungen bleiben unverändert. Ein laufendes KM_Backup wird vorher beendet; eine Sicherung, die gerade läuft, wird zuvor abgeschlossen.$\r$\n$\r$\n$_CLICK"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\KM_Backup.exe"
!define MUI_FINISHPAGE_RUN_TEXT "KM_Backup jetzt starten"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "KM_Backup wird aus dem folgenden Ordner entfernt. Die Einstellungen (BCK_Settings.ini), das Backup-Protokoll, die Sicherungen und das gespeicherte Datenbank-Kennwort bleiben erhalten."

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_GERMAN} "ProductName" "KM_Backup"
VIAddVersionKey /LANG=${LANG_GERMAN} "FileDescription" "KM_Backup ${VERSION} – Installation"
VIAddVersionKey /LANG=${LANG_GERMAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_GERMAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_GERMAN} "OriginalFilename" "KM_Backup-Setup.exe"
VIAddVersionKey /LANG=${LANG_GERMAN} "LegalCopyright" "KM_Backup"

; Asks a running KM_Backup of this folder to end as through "Datei" → "Beenden", through the
; named event it listens to (src/app/ExitRequest.cpp forms the same name), and waits until it
; has. It ends only between backups; it is never killed. Sets $WasRunning to 1 if it ran.
!macro END_RUNNING_PROGRAM un
Function ${un}EndRunningProgram
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $WasRunning 0
    StrCpy $0 "$INSTDIR"
    System::Call 'kernel32::GetLongPathNameW(w r0, w .r1, i ${NSIS_MAX_STRLEN}) i .r2'
    ${If} $2 > 0
        StrCpy $0 $1
    ${EndIf}
    ${WordReplace} "$0" "\" "/" "+" $0
    StrCpy $1 $0 1 -1
    ${If} $1 == "/"
        StrCpy $0 $0 -1
    ${EndIf}
    System::Call 'user32::CharLowerW(w r0 r0)'
    StrLen $1 $0
    ${If} $1 > 200
        StrCpy $0 $0 "" -200
    ${EndIf}
    StrCpy $0 "Local\KM_Backup-Beenden-$0"

    ; EVENT_MODIFY_STATE
    System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w r0) p .r1'
    ${If} $1 P<> 0
        StrCpy $WasRunning 1
        DetailPrint "KM_Backup wird beendet …"
        System::Call 'kernel32::SetEvent(p r1)'
        System::Call 'kernel32::CloseHandle(p r1)'
        StrCpy $3 0
        ${Do}
            Sleep 500
            ; SYNCHRONIZE: the event lives as long as a KM_Backup holds it.
            System::Call 'kernel32::OpenEventW(i 0x00100000, i 0, w r0) p .r1'
            ${If} $1 P= 0
                ${Break}
            ${EndIf}
            System::Call 'kernel32::CloseHandle(p r1)'
            IntOp $3 $3 + 1
            StrCpy $2 ${WAIT_STEPS}
            IfSilent 0 +2
                StrCpy $2 ${WAIT_STEPS_SILENT}
            ${If} $3 >= $2
                MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "KM_Backup läuft noch, vielleicht weil gerade eine Sicherung läuft.$\r$\n$\r$\nBitte warten Sie, bis sie fertig ist, oder beenden Sie KM_Backup über „Datei“ → „Beenden“, und klicken Sie dann auf „Wiederholen“." /SD IDCANCEL IDRETRY retry
                SetErrorLevel 2
                Abort "KM_Backup läuft noch und wurde nicht beendet."
                retry:
                StrCpy $3 0
            ${EndIf}
        ${Loop}
        DetailPrint "KM_Backup ist beendet."
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro END_RUNNING_PROGRAM ""
!insertmacro END_RUNNING_PROGRAM "un."

; The service KM_Backup, where one runs this folder's program (KM_Backup.exe --dienst-einrichten
; lets the user who set it up stop, start and remove it): stopped before the files are replaced,
; so that its program is not in use. Sets $ServiceWasRunning to 1 if it ran.
!macro STOP_SERVICE un
Function ${un}StopService
    Push $0
    Push $1
    Push $2
    StrCpy $ServiceWasRunning 0
    nsExec::ExecToStack '"$SYSDIR\sc.exe" qc KM_Backup'
    Pop $0
    Pop $1
    ${If} $0 == 0
        ClearErrors
        ${WordFind} "$1" "$INSTDIR\KM_Backup.exe" "E+1{" $2
        ${IfNot} ${Errors}
            nsExec::ExecToStack '"$SYSDIR\sc.exe" query KM_Backup'
            Pop $0
            Pop $1
            ClearErrors
            ${WordFind} "$1" "RUNNING" "E+1{" $2
            ${IfNot} ${Errors}
                StrCpy $ServiceWasRunning 1
                DetailPrint "Der Dienst KM_Backup wird beendet …"
                nsExec::Exec '"$SYSDIR\sc.exe" stop KM_Backup'
                Pop $0
                ; A backup under way is given up; the service ends within seconds.
                StrCpy $2 0
                ${Do}
                    Sleep 500
                    nsExec::ExecToStack '"$SYSDIR\sc.exe" query KM_Backup'
                    Pop $0
                    Pop $1
                    ClearErrors
                    ${WordFind} "$1" "STOPPED" "E+1{" $0
                    ${IfNot} ${Errors}
                        ${Break}
                    ${EndIf}
                    IntOp $2 $2 + 1
                    ${If} $2 >= 60
                        ${Break}
                    ${EndIf}
                ${Loop}
            ${EndIf}
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

Section "KM_Backup (Programm)" SecProgram
    SectionIn RO
    Call EndRunningProgram
    Call StopService
    SetOutPath "$INSTDIR"
    ; Program files only: BCK_Settings.ini, the log and the backups are never written here.
    !include "${INSTALL_FILES}"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "$SMPROGRAMS\KM_Backup.lnk" "$INSTDIR\KM_Backup.exe" "" \
        "$INSTDIR\KM_Backup.exe" 0 SW_SHOWNORMAL "" "Stündliche Sicherung der Access-Datenbank"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "KM_Backup"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\KM_Backup.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "KM_Backup"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Bei der Anmeldung starten" SecStartup
    SetOutPath "$INSTDIR"
    CreateShortcut "$SMSTARTUP\KM_Backup.lnk" "$INSTDIR\KM_Backup.exe" "" \
        "$INSTDIR\KM_Backup.exe" 0 SW_SHOWNORMAL "" "Stündliche Sicherung der Access-Datenbank"
SectionEnd

; Off by default: the per-user install stays as it is. For an administrator it registers the
; service through the program itself, elevated, which asks for the account's password once in a
; window of its own and hands it to the Service Control Manager.
Section /o "Als Windows-Dienst sichern, auch ohne Anmeldung (Administratorrechte nötig)" SecService
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
        MessageBox MB_OK|MB_ICONINFORMATION "Für den Dienst sind Administratorrechte nötig. Ein Administrator kann ihn später einrichten:$\r$\n$\r$\n$\"$INSTDIR\KM_Backup.exe$\" --dienst-einrichten --konto BENUTZER" /SD IDOK
    ${ElseIf} ${Silent}
        DetailPrint "Der Dienst wird bei einer stillen Installation nicht eingerichtet (das Kennwort wird abgefragt)."
    ${Else}
        ReadEnvStr $1 USERDOMAIN
        ReadEnvStr $2 USERNAME
        DetailPrint "Der Dienst KM_Backup wird eingerichtet (Konto $1\$2) …"
        ExecShellWait "runas" "$INSTDIR\KM_Backup.exe" '--dienst-einrichten --konto "$1\$2"'
    ${EndIf}
SectionEnd

Section "-Abschluss"
    ${IfNot} ${SectionIsSelected} ${SecStartup}
        Delete "$SMSTARTUP\KM_Backup.lnk"
    ${EndIf}
    ; A silent update must not leave the hourly backups stopped until the next login. With a
    ; window the finish page offers to start it.
    ${If} ${Silent}
    ${AndIf} $WasRunning = 1
        SetOutPath "$INSTDIR"
        Exec '"$INSTDIR\KM_Backup.exe"'
    ${EndIf}
    ; The service runs the new program from now on.
    ${If} $ServiceWasRunning = 1
        nsExec::Exec '"$SYSDIR\sc.exe" start KM_Backup'
        Pop $0
    ${EndIf}
SectionEnd

Function .onInit
    ; An update keeps the user's choice: no Startup shortcut, no new one.
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIfNot} ${FileExists} "$SMSTARTUP\KM_Backup.lnk"
        !insertmacro UnselectSection ${SecStartup}
    ${EndIf}
FunctionEnd

Section "Uninstall"
    Call un.EndRunningProgram
    ; A service of this folder would run a program that is gone.
    Call un.StopService
    nsExec::ExecToStack '"$SYSDIR\sc.exe" qc KM_Backup'
    Pop $0
    Pop $1
    ${If} $0 == 0
        ClearErrors
        ${WordFind} "$1" "$INSTDIR\KM_Backup.exe" "E+1{" $2
        ${IfNot} ${Errors}
            nsExec::Exec '"$SYSDIR\sc.exe" delete KM_Backup'
            Pop $0
        ${EndIf}
    ${EndIf}
    ; Program files only: BCK_Settings.ini, BCK_Backup.log, BCK_Backup.1.log and the backup
    ; folder stay, and with them the folder; the password stays in the credential store.
    !include "${UNINSTALL_FILES}"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\KM_Backup.lnk"
    Delete "$SMSTARTUP\KM_Backup.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
