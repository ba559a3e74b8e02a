/*
 * Connects the camera's login prompt to a form object whose answer comes from a replaceable hook.
 * A static initializer registers a callback with the camera layer. For each prompt the callback
 * builds a fresh form, localizes it, copies the realm and the current credentials in, runs
 * ShowModal, and copies the edited texts back only on mrOk. Both hooks sit in one lock-guarded
 * structure shared by all forms, so a replacement takes effect at the next form or the next
 * ShowModal. Building the form also looks for a font with the eye glyph, which decides how the
 * show/hide button reads its pressed state.
 */
#include "ipcam/stream/MZkLogon.h"

#include <dirent.h>

#include <utility>

#include "camera/MZkCamStreamWorker.h"
#include "camera/MZkCamera.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

struct TLoginFormHooks {
    // Guards both hooks. Each is copied out under it and called after it is given up, so a
    // hook may install hooks again.
    TZkMutex Lock;
    TfrmZkLogin::TModalAnswer Answer ZK_GUARDED_BY(Lock);
    TfrmZkLogin::TFontList Fonts ZK_GUARDED_BY(Lock);
};

// Built on first use, so a hook can be installed from another file's static initializer, whatever
// order the initializers run in.
TLoginFormHooks& Hooks() {
    static TLoginFormHooks hooks;
    return hooks;
}

// The fonts that carry the eye glyph, in the order they are preferred, and the file-name
// stems under which they are installed.
struct TGlyphFont {
    const char* Name;
    const char* FileStem;
};
constexpr TGlyphFont kGlyphFonts[] = {
    {"Segoe UI Emoji", "seguiemj"}, {"Segoe UI Symbol", "seguisym"}, {"Symbola", "Symbola"}};

// Installed fonts found by file name under the system's font folders (bounded walk).
void ScanFonts(const std::string& Dir, int Depth, std::vector<std::string>& Found, int& Budget) {
    // Depth limits the nesting to five levels (0 to 4), while Budget is one count of directory
    // entries shared by the whole walk, because every recursive call gets it by reference.
    if (Depth > 4 || Budget <= 0) return;
    DIR* d = ::opendir(Dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        if (--Budget <= 0) break;
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) {
            ScanFonts(Dir + "/" + name, Depth + 1, Found, Budget);
            continue;
        }
        // A prefix test, so "seguiemj.ttf" yields "Segoe UI Emoji". A font with several matching
        // files is listed more than once, which the name comparison in FormCreate tolerates.
        for (const TGlyphFont& f : kGlyphFonts)
            if (name.rfind(f.FileStem, 0) == 0) Found.emplace_back(f.Name);
    }
    ::closedir(d);
}

std::vector<std::string> InstalledFonts() {
    std::vector<std::string> found;
    int budget = 20000;
    ScanFonts("/usr/share/fonts", 0, found, budget);
    return found;
}

}  // namespace

void TfrmZkLogin::SetModalAnswer(TModalAnswer Answer) {
    TLoginFormHooks& hooks = Hooks();
    TZkGuard lock(hooks.Lock);
    hooks.Answer = std::move(Answer);
}

void TfrmZkLogin::SetScreenFonts(TFontList Fonts) {
    TLoginFormHooks& hooks = Hooks();
    TZkGuard lock(hooks.Lock);
    hooks.Fonts = std::move(Fonts);
}

TfrmZkLogin::TfrmZkLogin() {
    // The values follow the field order of TZkLoginControl: name, caption, left, top, width,
    // height, tab order, modal result, focus target. The password field ends at 120 + 193 = 313 to
    // leave room for the button at 320, whose right edge, 353, matches that of the user-name
    // field.
    lblUsername = {"lblUsername", "&Username:", 16, 24, 0, 0, -1, mrNone, "txtUsername"};
    txtUsername = {"txtUsername", "", 120, 21, 233, 21, 0, mrNone, ""};
    btnOK = {"btnOK", "OK", 155, 88, 100, 25, 2, mrOk, ""};
    btnCancel = {"btnCancel", "Cancel", 258, 88, 100, 25, 3, mrCancel, ""};
    lblPassword = {"lblPassword", "&Password:", 16, 51, 0, 0, -1, mrNone, "txtPassword"};
    txtPassword = {"txtPassword", "", 120, 48, 193, 21, 1, mrNone, ""};
    btnHidePassword = {"btnHidePassword", "*", 320, 48, 33, 22, -1, mrNone, ""};
    FormCreate();
}

void TfrmZkLogin::FormCreate() {
    PasswordChar = kPasswordChar;
    TFontList fonts;
    {
        TLoginFormHooks& hooks = Hooks();
        TZkGuard lock(hooks.Lock);
        fonts = hooks.Fonts;
    }
    const std::vector<std::string> installed = fonts ? fonts() : InstalledFonts();
    // The outer loop runs over the preference list, so the best font wins wherever it stands in
    // the installed list.
    for (const TGlyphFont& f : kGlyphFonts) {
        for (const std::string& name : installed) {
            if (name != f.Name) continue;
            btnHidePasswordFont = f.Name;
            btnHidePassword.Caption = kEyeGlyph;
            FInvertButton = true;
            return;
        }
    }
    // Without a glyph font the button starts pressed and pressed means masked. With one,
    // FInvertButton is true and the button starts released, so released means masked. Either way
    // the password starts hidden.
    btnHidePasswordDown = true;
}

void TfrmZkLogin::btnHidePasswordClick() {
    // Reads the pressed state but does not toggle it, so the caller changes btnHidePasswordDown
    // first. With the glyph, pressed gives true != true, which is false, and the mask is cleared.
    if (btnHidePasswordDown != FInvertButton) PasswordChar = kPasswordChar;
    else PasswordChar.clear();
}

void TfrmZkLogin::Localize(TZkMLanguage Language) {
    Caption = ZkMGetMessage(Language, zkmm_ld_Caption);
    lblUsername.Caption = ZkMGetMessage(Language, zkmm_ld_Username);
    lblPassword.Caption = ZkMGetMessage(Language, zkmm_ld_Password);
    btnOK.Caption = ZkMGetMessage(Language, zkmm_dlg_OK);
    btnCancel.Caption = ZkMGetMessage(Language, zkmm_dlg_Cancel);
}

int32_t TfrmZkLogin::ShowModal() {
    TModalAnswer answer;
    {
        TLoginFormHooks& hooks = Hooks();
        TZkGuard lock(hooks.Lock);
        answer = hooks.Answer;
    }
    return answer ? answer(*this) : mrCancel;
}

void ZkInstallLoginForm() {
    ZkRegisterLoginDialog(
        [](TZkCamera* Camera, const std::string& Realm, std::string& UserName, std::string& Password) {
            TfrmZkLogin form;
            form.Localize(Camera->Language());
            // Has to follow Localize, which sets the caption to the general login title.
            form.Caption = Realm;
            form.txtUsername.Caption = UserName;
            form.txtPassword.Caption = Password;
            // Any result other than mrOk leaves the caller's user name and password as they were.
            if (form.ShowModal() != mrOk) return false;
            UserName = form.txtUsername.Caption;
            Password = form.txtPassword.Caption;
            return true;
        });
}

namespace {
// The form is the camera's login dialog as soon as the library is loaded.
const bool kInstalled = (ZkInstallLoginForm(), true);
}  // namespace

}  // namespace orbusta
