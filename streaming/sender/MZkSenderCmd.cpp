// The sender's commands: the queue per command channel with its sequence numbers, the
// hand-off to the channel's thread, the reports of sent and lost commands, the waits and the
// media server's requests.
#include <algorithm>
#include <utility>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/Log.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "streaming/wire/MZkMediaTypeFuncs.h"

namespace orbusta {

namespace {

// A media-access request made on any thread, carried to the main thread.
struct TZkAccessPayload : TMessagePayload {
    // Owned by the payload until HandleAccessRequest moves it into SendCmd, so a payload that is
    // destroyed undelivered frees its command too.
    std::unique_ptr<TZkCmd> Cmd;
    TGUID GUID{};
};

std::unique_ptr<TZkCmd> NewCmd(const std::string& Name) {
    auto cmd = std::make_unique<TZkCmd>();
    cmd->SetCmd(Name);
    return cmd;
}

}  // namespace

void TZkCamSender::AddCmdString(TZkCmd& Cmd, const std::string& Name, const std::string& Value) {
    TZkCmdParamItem* p = Cmd.Params()->Add();
    p->SetName(Name);
    p->SetParamType(zkptString);
    p->SetString(Value);
}

void TZkCamSender::AddCmdInteger(TZkCmd& Cmd, const std::string& Name, int64_t Value) {
    TZkCmdParamItem* p = Cmd.Params()->Add();
    p->SetName(Name);
    p->SetParamType(zkptInteger);
    p->SetInteger(Value);
}

void TZkCamSender::AddCmdBoolean(TZkCmd& Cmd, const std::string& Name, bool Value) {
    TZkCmdParamItem* p = Cmd.Params()->Add();
    p->SetName(Name);
    p->SetParamType(zkptBoolean);
    p->SetBoolean(Value);
}

namespace {

// Searching backwards from position 0 can match only at the very start, so a long name is not
// scanned for the prefix.
bool StartsWith(const std::string& S, const char* Prefix) { return S.rfind(Prefix, 0) == 0; }

// A command that carries a password never goes into the dump.
bool CarriesSecret(const TZkCmd& Cmd) {
    // A Password parameter that is present but empty does not count as a secret. The answer goes
    // to CopyCmd with the packet, since the thread gets the command only as bytes.
    const TZkCmdParamItem* p = Cmd.ParamByName("Password");
    return p != nullptr && p->GetValueSize() > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The queue

std::vector<std::unique_ptr<TZkCmdInfo>>& TZkCamSender::GetCmdInfoStack(uint16_t Index) {
    // Grows the table on first use of a channel: index 3 on an empty table makes four queues, 0 to
    // 3. Growth moves the inner vectors, so a returned reference holds only until the next call
    // with a higher index. Callers must hold FCriticalSectionCMD for as long as they use it.
    if (CmdStack.size() < size_t(Index) + 1) CmdStack.resize(size_t(Index) + 1);
    return CmdStack[Index];
}

// Numbers the command and appends it to its channel's queue; the caller holds FCriticalSectionCMD.
// The counter is shared by all channels, so numbers within one channel rise but may have gaps:
// sends to channels 0, 1, 0 give 1 and 3 in channel 0 and 2 in channel 1.
int32_t TZkCamSender::AddCmdToStack(std::unique_ptr<TZkCmd> Cmd, uint16_t Index, const TGUID& From, const TGUID& To,
                                    const TGUID& Group) {
    auto info = std::make_unique<TZkCmdInfo>();
    info->Index = ++IndexCMD;
    info->Cmd = std::move(Cmd);
    info->GUIDFrom = From;
    info->GUIDTo = To;
    info->GUIDGroup = Group;
    // Read before the move below, which leaves info null.
    const int32_t n = info->Index;
    GetCmdInfoStack(Index).push_back(std::move(info));
    return n;
}

int32_t TZkCamSender::PendingCmdCount(uint16_t Index) {
    TZkGuard lock(FCriticalSectionCMD);
    // Checks the bounds itself instead of calling GetCmdInfoStack, so that a mere query does not
    // enlarge the table.
    return Index < CmdStack.size() ? int32_t(CmdStack[Index].size()) : 0;
}

TZkCompressionType TZkCamSender::GetCmdTypeCompression(const TZkCmd& Cmd) const {
    // System and server commands are never compressed: a media server reads them as they are.
    const std::string& n = Cmd.Cmd();
    // All three tests are needed, as no prefix covers another: "ZKS_GROUP_JOIN" does not begin
    // with "ZK_", nor does a "ZKSU_" name begin with "ZKS_".
    if (StartsWith(n, "ZK_") || StartsWith(n, "ZKS_") || StartsWith(n, "ZKSU_")) return zktcNone;
    return FCompressionOptions->Cmd();
}

// Returns 0 when sending is allowed, otherwise the code for the first reason that applies: a
// missing media type hides inactivity, and inactivity hides a lock. SendCmd tests the first two
// before queueing, so here they catch a change made since then.
int32_t TZkCamSender::IsAllowedSendCmd(uint16_t /*Index*/) const {
    if (!SendMediaTypes().Contains(zkmtCmdData)) return ZK_CMD_LOST_NOT_TYPE;
    if (!Active()) return ZK_CMD_LOST_INACTIVE;
    if (FCmdLock.load() > 0) return ZK_CMD_LOST_LOCKED;
    return 0;
}

// Takes ownership in every case. False means the command was refused before it got a number and is
// freed without a report. True means only that it was numbered; it may still have been lost in
// CheckSendCmd, which is told through OnLostCommand.
bool TZkCamSender::SendCmd(std::unique_ptr<TZkCmd> Cmd, const std::string& To, const std::string& Group,
                           uint16_t Index) {
    if (!Cmd || !SendMediaTypes().Contains(zkmtCmdData) || !Active()) return false;
    TGUID from, to, group;
    GetGuids(To, Group, from, to, group);
    // WaitCmd_OnlyCurrentData and WaitCmd_Stream find the channel again through this field.
    Cmd->MediaIndex = Index;
    // Told before the command joins the queue: from then on the channel's thread may send,
    // report and free it at any moment.
    if (FShowCmd && OnSendCmd) OnSendCmd(this, GetSessionKey(), Cmd.get(), from, to, group, Index);
    // Filled under the lock but reported after it is released, so the application's handler does
    // not run while the queue is locked.
    TZkLostCmds lost;
    {
        // Numbering and hand-off in one step, so that a channel's queue is in sequence order.
        TZkGuard lock(FCriticalSectionCMD);
        const int32_t n = AddCmdToStack(std::move(Cmd), Index, from, to, group);
        CheckSendCmd(n, Index, lost);
    }
    // A refusal by IsAllowedSendCmd is reported only with FShowCmd on; a command that could not be
    // written or queued sets Always and is reported regardless.
    if (!lost.Items.empty() && (lost.Always || FShowCmd)) ReportLost(std::move(lost.Items), lost.Code);
    return true;
}

// Moves command N out of its queue into Lost, which then owns it and keeps it alive for the
// report. If N is not in the queue, Lost still gets the code but no item, and SendCmd then reports
// nothing. The caller holds FCriticalSectionCMD.
void TZkCamSender::LoseCmd(int32_t N, uint16_t Index, int32_t Code, bool Always, TZkLostCmds& Lost) {
    auto& list = GetCmdInfoStack(Index);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->Index != N) continue;
        Lost.Items.push_back(std::move(*it));
        list.erase(it);
        break;
    }
    Lost.Code = Code;
    Lost.Always = Always;
    ZkLog(zkllDebug, zklcSender, "a command was not sent (code " + std::to_string(Code) + ")");
}

// Owns the items for the length of the call: the handler sees plain pointers that become invalid
// when this returns, so it must copy what it wants to keep.
void TZkCamSender::ReportLost(std::vector<std::unique_ptr<TZkCmdInfo>> Items, int32_t Code) {
    if (!OnLostCommand || Destroying() || Items.empty()) return;
    std::vector<TObject*> view;
    for (auto& i : Items) view.push_back(i.get());
    OnLostCommand(this, view, Code);
}

// Turns the newly queued command into a packet and gives it to the channel's send thread. On
// success the queue entry stays, waiting for the thread's report; on any failure LoseCmd moves it
// to Lost. It runs inside SendCmd's lock, so it must not call handlers itself.
void TZkCamSender::CheckSendCmd(int32_t N, uint16_t Index, TZkLostCmds& Lost) {
    // Only the refused command is reported: earlier ones of the channel are still queued on
    // its thread and are reported when they go out or are lost.
    const int32_t code = IsAllowedSendCmd(Index);
    if (code != 0) {
        LoseCmd(N, Index, code, false, Lost);
        return;
    }
    auto& list = GetCmdInfoStack(Index);
    // The command was appended under the lock still held, so it must be the last entry; any other
    // number means there is nothing to send here.
    if (list.empty() || list.back()->Index != N) return;
    TZkCmdInfo& item = *list.back();
    TMemoryStream s;
    try {
        SaveCmdPacket(s, {item.Cmd.get()});
    } catch (const std::exception&) {
        ZkLogCurrentException(zkllWarning, zklcSender, "a command cannot be written");
        LoseCmd(N, Index, ZK_CMD_LOST_CLOSED, true, Lost);
        return;
    }
    // Writing left the position at the end of the packet; it goes back to the first byte before
    // the stream is handed to CopyCmd.
    s.SetPosition(0);
    TZkInfo info;
    info.MediaIndex = Index;
    // Starts as failure, so that a missing thread and a refusal by CopyCmd both end in the LoseCmd
    // below; only 0 means queued.
    int32_t queued = 1;
    {
        // The table lock is taken here while FCriticalSectionCMD is held. Code that holds the
        // table lock must therefore not enter the command queue, or the two orders could deadlock.
        TZkGuard table(FTableLock);
        // Active is asked again under the table lock, because the sender may have been stopped
        // since IsAllowedSendCmd looked.
        TZkSendStreamThread* thread = Active() ? GetSendStreamThreadByIndex(ZkDataTypeCommand, Index, true) : nullptr;
        if (thread != nullptr) {
            SetPropertyThreadData(thread, ZkDataTypeCommand, info, nullptr, item.GUIDGroup, item.GUIDTo, item.GUIDFrom,
                                  0);
            queued = thread->CopyCmd(s, item.GUIDGroup, item.GUIDTo, item.GUIDFrom, info, N,
                                     GetCmdTypeCompression(*item.Cmd), CarriesSecret(*item.Cmd));
            // Started only after the packet is queued, so the thread finds data on its first pass.
            if (queued == 0) StartThread(thread);
        }
    }
    if (queued != 0) LoseCmd(N, Index, ZK_CMD_LOST_CLOSED, true, Lost);
}

// Removes entries from the front while their number is at most UpTo, which works because each
// queue is in ascending order. With 4, 7, 9 queued and UpTo 8, it returns 4 and 7 and leaves 9.
// The caller owns the result and can report it with the queue unlocked.
std::vector<std::unique_ptr<TZkCmdInfo>> TZkCamSender::TakeCmdsUpTo(uint16_t Index, int32_t UpTo) {
    std::vector<std::unique_ptr<TZkCmdInfo>> taken;
    TZkGuard lock(FCriticalSectionCMD);
    auto& list = GetCmdInfoStack(Index);
    while (!list.empty() && list.front()->Index <= UpTo) {
        taken.push_back(std::move(list.front()));
        list.erase(list.begin());
    }
    return taken;
}

// Reports the commands up to the thread's SentCmdIndex as sent.
void TZkCamSender::SendThreadTerminateCmdData(TZkSendStreamThread* Thread) {
    // Held from taking to reporting, so that reports from different threads cannot overtake each
    // other.
    TZkGuard report(FCmdReportLock);
    // Taken even when nobody is to be told: otherwise sent commands would stay queued and later be
    // reported as lost.
    const std::vector<std::unique_ptr<TZkCmdInfo>> sent = TakeCmdsUpTo(Thread->MediaIndex, Thread->SentCmdIndex.load());
    if (!FShowCmd || !OnSentCmd || Destroying()) return;
    for (const auto& i : sent)
        OnSentCmd(this, GetSessionKey(), i->Cmd.get(), i->GUIDFrom, i->GUIDTo, i->GUIDGroup, Thread->MediaIndex);
}

void TZkCamSender::SendThreadEndCmdData(TZkSendStreamThread* Thread) {
    // Every pass that went out reported its commands; what is left up to the thread's last
    // queued number was taken by a pass that failed or dropped with the queue at the end.
    TZkGuard report(FCmdReportLock);
    // SendCmdIndex is the last number queued, not the last sent. If 12 was queued last and 10 was
    // the last reported, what remains up to 12 is lost, while a higher number stays for a later
    // thread.
    std::vector<std::unique_ptr<TZkCmdInfo>> lost = TakeCmdsUpTo(Thread->MediaIndex, Thread->SendCmdIndex.load());
    if (!lost.empty())
        ZkLog(zkllDebug, zklcSender, std::to_string(lost.size()) + " command(s) lost with their connection");
    ReportLost(std::move(lost), ZK_CMD_LOST_CLOSED);
}

// ---------------------------------------------------------------------------------------------
// Waits

bool TZkCamSender::IsWaitCmd(uint16_t Index, bool Force) {
    // While the sender is being destroyed the answer is "still waiting" without touching the
    // thread table; WaitForSendCmd ends through its own Destroying test.
    if (Destroying() && !Force) return true;
    TZkGuard lock(FTableLock);
    TZkSendStreamThread* t = GetSendStreamThreadByIndex(ZkDataTypeCommand, Index, false);
    if (t == nullptr) return false;
    // Such a thread disconnects after its batch, so its mere existence means the sending is not
    // over.
    if (SendTypeForDataType(*FSendOptions, ZkDataTypeCommand) == zkmvstOnlyCurrentData) return true;
    return t->HasQueuedData();
}

// Polls at 50 ms steps until the channel's thread is gone or idle, or the sender becomes inactive.
// Destruction also ends the wait unless Force is set, which lets remaining commands go out during
// shutdown.
void TZkCamSender::WaitForSendCmd(bool /*Unused*/, uint16_t Index, bool Force) {
    if (!SendMediaTypes().Contains(zkmtCmdData) || !Active()) return;
    while ((!Destroying() || Force) && GetSendStreamThreadByIndex(ZkDataTypeCommand, Index, false) != nullptr &&
           Active() && IsWaitCmd(Index, Force))
        ZkMWait(50);
}

void TZkCamSender::WaitCmd_OnlyCurrentData(int32_t /*Unused*/, const TZkCmd& Cmd) {
    while (GetSendStreamThreadByIndex(ZkDataTypeCommand, Cmd.MediaIndex, false) != nullptr && !Destroying())
        ZkMWait(50);
}

// Waits for an empty queue rather than for the thread's end, since a streaming thread stays
// connected when idle.
void TZkCamSender::WaitCmd_Stream(int32_t /*Unused*/, const TZkCmd& Cmd) {
    for (;;) {
        TZkSendStreamThread* t = nullptr;
        bool queued = false;
        {
            TZkGuard lock(FTableLock);
            t = GetSendStreamThreadByIndex(ZkDataTypeCommand, Cmd.MediaIndex, false);
            queued = t != nullptr && t->HasQueuedData();
        }
        // By now the lock is released and the thread may be gone, so t is only compared with null
        // and not dereferenced.
        if (t == nullptr || Destroying() || !queued) return;
        ZkMWait(50);
    }
}

void TZkCamSender::WaitAudio_Stream(uint16_t Index) {
    while (GetSendStreamThreadByIndex(ZkDataTypeAudio, Index, false) != nullptr) ZkMWait(50);
}

// ---------------------------------------------------------------------------------------------
// Media-server requests

void TZkCamSender::Request(std::unique_ptr<TZkCmd> Cmd, const std::string& To, uint16_t Index) {
    if (GetSessionKey() == 0) return;
    // A command not taken is freed with the pointer.
    SendCmd(std::move(Cmd), To, "", Index);
    // Also reached when SendCmd refused; if the sender is inactive or lacks the command type, the
    // wait returns at once.
    WaitForSendCmd(true, Index, false);
}

void TZkCamSender::ClearAudioBuffer(const TGUID& GUID, uint16_t AudioIndex) {
    Request(NewCmd("ZKS_CLEAR_AUDIOBUFFER"), GUIDToStringA(GUID), AudioIndex);
}

void TZkCamSender::GetGroupInfo(const TGUID& GroupGUID) {
    auto c = NewCmd("ZKS_GET_GROUP_INFO");
    AddCmdString(*c, "GUIDGroup", GUIDToStringA(GroupGUID));
    Request(std::move(c), "", 0);
}

void TZkCamSender::GetAllGroups() { Request(NewCmd("ZKS_GET_ALL_GROUPS"), "", 0); }
void TZkCamSender::GetAllUsers() { Request(NewCmd("ZKS_GET_ALL_USERS"), "", 0); }
void TZkCamSender::GetAllOnlineUsers() { Request(NewCmd("ZKS_GET_ALL_ONLINE"), "", 0); }
void TZkCamSender::RestartServer() { Request(NewCmd("ZKS_RESTART_SERVER"), "", 0); }

void TZkCamSender::GetUsersFromGroup(const TGUID& GroupGUID, bool OnlyOnline) {
    auto c = NewCmd(OnlyOnline ? "ZKS_LIST_USER_GROUP_ONLINE" : "ZKS_LIST_USER_GROUP");
    AddCmdString(*c, "GUIDGroup", GUIDToStringA(GroupGUID));
    Request(std::move(c), "", 0);
}

void TZkCamSender::AddAllowedSender(const TGUID& GUID) {
    auto c = NewCmd("ZKS_ADD_RECV_USER");
    AddCmdString(*c, "GUIDUser", GUIDToStringA(GUID));
    Request(std::move(c), "", 0);
}

void TZkCamSender::AddAllowedSenders(const std::vector<TGUID>& GUIDs, int32_t Count) {
    // Count is limited to the GUIDs really passed: 5 with three GUIDs gives 3, and a negative
    // count gives 0. GUIDCount then matches the GUIDUser1, GUIDUser2 and so on that follow; with 0
    // the command is still sent.
    const int32_t n = std::clamp<int32_t>(Count, 0, int32_t(std::min<size_t>(GUIDs.size(), INT32_MAX)));
    auto c = NewCmd("ZKS_ADD_RECV_USERS");
    AddCmdInteger(*c, "GUIDCount", n);
    for (int32_t i = 0; i < n; ++i)
        AddCmdString(*c, "GUIDUser" + std::to_string(i + 1), GUIDToStringA(GUIDs[size_t(i)]));
    Request(std::move(c), "", 0);
}

void TZkCamSender::ClearAllowedSenders(bool AllowAll) {
    auto c = NewCmd("ZKS_DEL_RECV_ALL");
    AddCmdInteger(*c, "AllowAll", AllowAll ? 1 : 0);
    Request(std::move(c), "", 0);
}

void TZkCamSender::RemoveAllowedSender(const TGUID& GUID) {
    auto c = NewCmd("ZKS_DEL_RECV_USER");
    AddCmdString(*c, "GUIDUser", GUIDToStringA(GUID));
    Request(std::move(c), "", 0);
}

void TZkCamSender::AddDefaultReceiver(const TGUID& GUID) {
    auto c = NewCmd("ZKS_ADD_SENDER_USER");
    AddCmdString(*c, "GUIDUser", GUIDToStringA(GUID));
    Request(std::move(c), "", 0);
}

void TZkCamSender::RemoveDefaultReceiver(const TGUID& GUID) {
    auto c = NewCmd("ZKS_DEL_SENDER_USER");
    AddCmdString(*c, "GUIDUser", GUIDToStringA(GUID));
    Request(std::move(c), "", 0);
}

void TZkCamSender::HelloToAllowedSenders() {
    auto c = NewCmd("ZKS_RECV_CONNECT");
    AddCmdInteger(*c, "STATUS", 0);
    Request(std::move(c), "", 0);
}

void TZkCamSender::GoodbyeToAllowedSenders() { Request(NewCmd("ZKS_RECV_DISCONNECT"), "", 0); }

void TZkCamSender::HelloToDefaultReceivers() {
    auto c = NewCmd("ZKS_SENDER_CONNECT");
    AddCmdInteger(*c, "STATUS", 0);
    Request(std::move(c), "", 0);
}

void TZkCamSender::GoodbyeToDefaultReceivers() { Request(NewCmd("ZKS_SENDER_DISCONNECT"), "", 0); }

void TZkCamSender::JoinGroup(const TGUID& GroupGUID, bool Permanent, const std::string& UserData,
                             const std::string& Password, bool OnlyExistingGroup) {
    auto c = NewCmd("ZKS_GROUP_JOIN");
    AddCmdInteger(*c, "STATUS", 0);
    AddCmdString(*c, "GUIDGroup", GUIDToStringA(GroupGUID));
    AddCmdBoolean(*c, "Permanent", Permanent);
    if (!UserData.empty()) AddCmdString(*c, "USERDATA1", UserData);
    // Left out when empty. A password given here is what makes CarriesSecret true for this
    // command.
    if (!Password.empty()) AddCmdString(*c, "Password", Password);
    AddCmdBoolean(*c, "OnlyExistingGroup", OnlyExistingGroup);
    Request(std::move(c), "", 0);
}

void TZkCamSender::LeaveGroup(const TGUID& GroupGUID) {
    auto c = NewCmd("ZKS_GROUP_LEAVE");
    AddCmdString(*c, "GUIDGroup", GUIDToStringA(GroupGUID));
    Request(std::move(c), "", 0);
}

// Callable from any thread: it only builds the command and posts it, and the message takes
// ownership of the payload. The sending and its wait happen in HandleAccessRequest.
void TZkCamSender::PostAccessRequest(uint32_t Msg, const std::string& Name, const std::string& GUIDText,
                                     uint16_t DataType) {
    auto payload = std::make_unique<TZkAccessPayload>();
    payload->GUID = StringToGUIDA(GUIDText);
    payload->Cmd = NewCmd(Name);
    AddCmdInteger(*payload->Cmd, "DATA_TYPE", DataType);
    DoPostMessage(Msg, 0, 0, std::move(payload));
}

void TZkCamSender::SendMediaAccessRequest(const std::string& GUIDText, uint16_t DataType) {
    PostAccessRequest(ZK_MSG_SENDER_ACCESS_REQUEST, "ZKS_REQUEST_ACCESS_MEDIA", GUIDText, DataType);
}

void TZkCamSender::SendMediaAccessCancelRequest(const std::string& GUIDText, uint16_t DataType) {
    PostAccessRequest(ZK_MSG_SENDER_ACCESS_CANCEL, "ZKS_REQUEST_DENIED_MEDIA", GUIDText, DataType);
}

void TZkCamSender::HandleAccessRequest(TMessage& M) {
    std::unique_ptr<TZkAccessPayload> p = M.TakePayload<TZkAccessPayload>();
    if (!p || !p->Cmd || Destroying()) return;
    // Read before the move in the next line, as the wait still needs the channel afterwards.
    const uint16_t index = p->Cmd->MediaIndex;
    SendCmd(std::move(p->Cmd), GUIDToStringA(p->GUID), "", index);
    WaitForSendCmd(true, index, false);
}

void TZkCamSender::AllowMediaAccess(const std::string& GUIDText) {
    const TGUID g = StringToGUIDA(GUIDText);
    AddDefaultReceiver(g);
    // The change encodings send only altered areas, so a receiver that joins midway needs one full
    // frame to build on.
    if (Encoding() == zketJPEGChange || Encoding() == zketHWLChange) NeedSendFullFrameByGUID(GUIDText);
}

void TZkCamSender::CancelMediaAccess(const std::string& GUIDText) {
    const TGUID g = StringToGUIDA(GUIDText);
    RemoveDefaultReceiver(g);
    NeedSendFullFrameByGUID(GUIDText);
}

}  // namespace orbusta
