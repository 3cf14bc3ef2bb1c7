#pragma once
// Every text the uninstaller shows, in English and in Japanese (UTF-8).
namespace uninstall {

enum class Text
{
    Continue,
    Uninstall,
    SheetMessage,
    SheetYes,
    SheetCancel,
    Uninstalling,
    StartUninstall,
    CheckingConfiguration,
    CheckingSavedFiles,
    StoppingAgent,
    TransferringLogFiles,
    GettingInformation,
    TransferringUninstallLogs,
    RemovingAgent,
    Finished,
    NotInstalled,
    NoServerURL,
    NoServerPort,
    NoComputerID,
    NoAgentID,
    NoAgentVersion,
    Failed,
    AuthorizationError,
    HelperToolError,
    NoOSName,
    NoVersion,
    DeleteIDRefused,
};

const char *text(Text which, bool japanese);

} // namespace uninstall
