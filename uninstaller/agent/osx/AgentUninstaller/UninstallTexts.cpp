#include "UninstallTexts.h"

namespace uninstall {

const char *text(Text which, bool japanese)
{
    struct Pair {
        const char *english;
        const char *japanese;
    };
    auto pick = [japanese](Pair p) { return japanese ? p.japanese : p.english; };
    switch (which) {
    case Text::Continue: return pick({"Continue", "続ける"});
    case Text::Uninstall: return pick({"Uninstall", "アンインストール"});
    case Text::SheetMessage:
        return pick({"When the uninstall is complete, you will need to restart your computer. Do you want to uninstall "
                     "the agent now?",
                     "アンインストールが終了したとき、コンピュータの再起動が必要となります。エージェントを今すぐアンインストールしてもよろしいですか？"});
    case Text::SheetYes: return pick({"Yes, uninstall now", "アンインストールを続ける"});
    case Text::SheetCancel: return pick({"Cancel", "キャンセル"});
    case Text::Uninstalling:
        return pick({"Uninstalling. This will take a few minutes.", "アンインストールしています。処理に時間がかかることがあります。"});
    case Text::StartUninstall:
        return pick({"Start uninstall. This will take a few minutes.", "アンインストールを開始します。処理に時間がかかることがあります。"});
    case Text::CheckingConfiguration: return pick({"Checking configuration files...", "設定ファイルチェック..."});
    case Text::CheckingSavedFiles: return pick({"Checking saved files transfer...", "保存ファイル送信チェック..."});
    case Text::StoppingAgent: return pick({"Stopping agent...", "エージェント停止中..."});
    case Text::TransferringLogFiles: return pick({"Transferring Log files...", "ログファイル送信..."});
    case Text::GettingInformation: return pick({"Getting transferring information...", "送信情報取得..."});
    case Text::TransferringUninstallLogs: return pick({"Transferring uninstall logs...", "アンインストールログ送信..."});
    case Text::RemovingAgent: return pick({"Removing agent...", "エージェント削除..."});
    case Text::Finished:
        return pick({"Uninstall finished. Please restart the computer.", "アンインストールが終了しました。再起動してください。"});
    case Text::NotInstalled:
        return pick({"This computer have not installed agent. Please quit uninstall.",
                     "このコンピュータにはインストールされていません。アンインストーラを終了してください。"});
    case Text::NoServerURL:
        return pick({"Failed getting server's URL. Please stop uninstall.",
                     "サーバURLの取得に失敗しました。アンインストーラを終了してください。"});
    case Text::NoServerPort:
        return pick({"Failed getting server's TCP port. Please quit uninstall.",
                     "サーバポートの取得に失敗しました。アンインストーラを終了してください。"});
    case Text::NoComputerID:
        return pick({"Failed getting computer's ID. Please quit uninstall.",
                     "コンピュータIDの取得に失敗しました。アンインストーラを終了してください。"});
    case Text::NoAgentID:
        return pick({"Failed getting agent's ID. Please quit uninstall.",
                     "エージェントIDの取得に失敗しました。アンインストーラを終了してください。"});
    case Text::NoAgentVersion:
        return pick({"Failed getting agent's version. Please quit uninstall.",
                     "エージェントバージョンの取得に失敗しました。アンインストーラを終了してください。"});
    case Text::Failed:
        return pick({"Failed uninstall. Please restart the computer.", "アンインストールが失敗しました。再起動してください。"});
    case Text::AuthorizationError: return "AuthorizationExecuteWithPrivileges Error.";
    case Text::HelperToolError: return "Can't execute HelperTool(sendAll).";
    case Text::NoOSName: return pick({"Failed getting OS name.", "OS名取得エラー"});
    case Text::NoVersion: return pick({"Failed getting Version.", "バージョン取得エラー"});
    case Text::DeleteIDRefused:
        return pick({"Failed transferring agent logs for remove.", "エージェント削除ログ送信エラー"});
    }
    return "";
}

} // namespace uninstall
