// The login form the camera's login prompt shows: a headless dialog with a user-name field, a
// password field (masked, with a show/hide button), OK and Cancel. The camera creates, fills,
// shows and frees it on the main thread. There is no window system here: ShowModal asks the
// installed answerer (an application's own dialog, or a test), and without one it cancels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/MZkLocalize.h"

namespace orbusta {

// Modal results of the form's buttons.
inline constexpr int32_t mrNone = 0;
inline constexpr int32_t mrOk = 1;
inline constexpr int32_t mrCancel = 2;

struct TZkLoginControl {
    std::string Name;
    std::string Caption;  // label and button captions; edit texts
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    int32_t TabOrder = -1;
    int32_t ModalResult = mrNone;
    std::string FocusControl;  // labels: the edit they lead to
};

class TfrmZkLogin {
public:
    // The masking character of the password field: U+25CF (black circle).
    static constexpr const char* kPasswordChar = "\xE2\x97\x8F";
    // The eye glyph of the show/hide button, U+1F441.
    static constexpr const char* kEyeGlyph = "\xF0\x9F\x91\x81";
    static constexpr int32_t kClientWidth = 376, kClientHeight = 128;

    // Answers ShowModal for the form as filled: edits txtUsername / txtPassword and returns a
    // modal result. Installed by the application or a test; main thread.
    using TModalAnswer = std::function<int32_t(TfrmZkLogin& Form)>;
    static void SetModalAnswer(TModalAnswer Answer);
    // The fonts the screen offers (for the eye glyph); replaceable for tests.
    using TFontList = std::function<std::vector<std::string>()>;
    static void SetScreenFonts(TFontList Fonts);

    TfrmZkLogin();

    // Texts from the message table in Language.
    void Localize(TZkMLanguage Language);
    // The answerer's result (mrCancel without one).
    int32_t ShowModal();
    void btnHidePasswordClick();

    std::string Caption = "Login";
    TZkLoginControl lblUsername, txtUsername, btnOK, btnCancel, lblPassword, txtPassword, btnHidePassword;
    // txtPassword's masking character: empty while the password is shown.
    std::string PasswordChar = "*";
    bool btnHidePasswordDown = false;
    std::string btnHidePasswordFont;

private:
    void FormCreate();
    bool FInvertButton = false;
};

// Installs the form as the camera's login dialog (done at load time).
void ZkInstallLoginForm();

}  // namespace orbusta
