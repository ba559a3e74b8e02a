// The sender's file transfer: SendFile hands an open file to the file channel's thread, the
// queries and waits read that channel's state, and the two file commands tell a destination
// how a transfer stands. Main thread or any application thread.
#include <sys/stat.h>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkStrFuncs.h"
#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/SysUtils.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderSendThread.h"

namespace orbusta {

namespace {

// A file block carries its name's UTF-16 length times two in one byte.
constexpr size_t kMaxFileNameUnits = 127;

int64_t LocalFileSize(const std::string& FileName) {
    struct stat st {};
    if (::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

}  // namespace

bool TZkCamSender::SendFile(const std::string& FileName, int64_t Offset, const std::string& To,
                            const std::string& Group, uint16_t FileIndex) {
    if (!SendMediaTypes().Contains(zkmtFileData) || !Active() || !FileExists(FileName)) return false;
    const std::string base = ExtractFileName(FileName);
    if (base.empty() || ZkUtf8ToString(base).size() > kMaxFileNameUnits) {
        // The name would travel cut or empty: the receiver could not tell the file.
        ZkLog(zkllWarning, zklcSender, "a file was not sent: its name is longer than 127 UTF-16 units");
        return false;
    }
    const int64_t size = LocalFileSize(FileName);
    if (Offset < 0 || Offset > size) {
        ZkLog(zkllWarning, zklcSender, "a file was not sent: its start offset lies outside the file");
        return false;
    }
    TGUID from, to, group;
    GetGuids(To, Group, from, to, group);
    TZkInfo info;
    info.MediaIndex = FileIndex;
    info.FileInfo.FileName = FileName;
    info.FileInfo.FileGUID = CreateGUID();
    info.FileInfo.FileOffs = Offset;
    if (FTCPConnectionType == zktcpReceiverToSender) {
        ZkLog(zkllDebug, zklcSender, "a file was not sent: polling connections are not available");
        return false;
    }

    TZkGuard lock(FTableLock);
    if (!Active()) return false;
    if (SendTypeForDataType(*FSendOptions, ZkDataTypeFile) == zkmvstOnlyCurrentData &&
        GetSendStreamThreadByIndex(ZkDataTypeFile, FileIndex, false) != nullptr)
        return false;
    TZkSendStreamThread* thread = GetSendStreamThreadByIndex(ZkDataTypeFile, FileIndex, true);
    // One file at a time per file index.
    if (thread == nullptr || thread->HasFile() || thread->SocketClosed()) return false;
    std::unique_ptr<TStream> file;
    try {
        file = std::make_unique<TMZkFileStream>(FileName, fmOpenRead | fmShareDenyNone);
        file->SetPosition(Offset);
    } catch (const std::exception&) {
        ZkLogCurrentException(zkllWarning, zklcSender, "a file to send could not be opened");
        return false;
    }
    SetPropertyThreadData(thread, ZkDataTypeFile, info, nullptr, group, to, from, GetTickCountSinceStart());
    // A whole-compressed file would be held in memory at once, and the receiver refuses such
    // blocks beyond its cap: files travel as compressed pieces instead.
    if (FCompressionOptions->FileData() == zktcFully)
        thread->SetSendProperties(FTimeMSecBetweenSend, UseGUID(), zktcParts, true);
    if (!thread->SetFile(file, info, from, to, group)) return false;
    StartThread(thread);
    return true;
}

bool TZkCamSender::IsSendingFile(uint16_t FileIndex) {
    if (!SendMediaTypes().Contains(zkmtFileData) || !Active() || FTCPConnectionType == zktcpReceiverToSender)
        return false;
    TZkGuard lock(FTableLock);
    TZkSendStreamThread* t = GetSendStreamThreadByIndex(ZkDataTypeFile, FileIndex, false);
    return t != nullptr && t->HasFile();
}

bool TZkCamSender::IsWaitFile(uint16_t FileIndex) {
    if (Destroying()) return true;
    TZkGuard lock(FTableLock);
    TZkSendStreamThread* t = GetSendStreamThreadByIndex(ZkDataTypeFile, FileIndex, false);
    if (t == nullptr) return false;
    if (SendTypeForDataType(*FSendOptions, ZkDataTypeFile) == zkmvstOnlyCurrentData) return true;
    return t->HasFile();
}

void TZkCamSender::WaitSendFileData(uint16_t FileIndex) {
    if (!SendMediaTypes().Contains(zkmtFileData) || !Active()) return;
    while (!Destroying() && GetSendStreamThreadByIndex(ZkDataTypeFile, FileIndex, false) != nullptr && Active() &&
           IsWaitFile(FileIndex))
        ZkMWait(50);
}

void TZkCamSender::GettingFile(const std::string& FileName, int64_t Offs, int64_t Size, const std::string& To,
                               uint16_t Index) {
    if (GetSessionKey() == 0) return;
    auto c = std::make_unique<TZkCmd>();
    c->SetCmd("ZKS_GETTING_FILE");
    AddCmdString(*c, "FILE_NAME", ExtractFileName(FileName));
    AddCmdInteger(*c, "FILE_OFFS", Offs);
    AddCmdInteger(*c, "FILE_SIZE", Size);
    Request(std::move(c), To, Index);
}

void TZkCamSender::FileReceived(const std::string& FileName, const std::string& To, uint16_t Index) {
    if (GetSessionKey() == 0) return;
    auto c = std::make_unique<TZkCmd>();
    c->SetCmd("ZKS_FILE_RECEIVED");
    AddCmdString(*c, "FILE_NAME", ExtractFileName(FileName));
    // 64 bits: sizes of 2 GiB and more are told as they are.
    AddCmdInteger(*c, "FILE_SIZE", LocalFileSize(FileName));
    Request(std::move(c), To, Index);
}

}  // namespace orbusta
