/*
 * Turns a language and a message number into display text by way of one flat number space, as a
 * Windows string table would. ZkMGetMessage adds the message ordinal to the language's
 * MessageBase, ZkMLoadString maps that number back to a row and column of the compiled-in table,
 * and ZkMCutText bounds the result. Numbers outside the language ranges go on to the shared error
 * texts. Nothing here is modified after compilation, so calls may come in any order.
 */
#include "foundation/base/MZkLocalize.h"

#include "foundation/base/MZkStr.h"

namespace orbusta {

namespace {

// One row per message id, one column per language in TZkMLanguage order:
// English, French, German, Russian, Spanish, Brazilian Portuguese, Simplified and
// Traditional Chinese. Placeholders ("%s") and accelerator marks ("&") are kept in every
// language; the Chinese texts put the accelerator in parentheses after the text.
constexpr const char* kMessages[ZkMMessageCount][ZkMLanguageCount] = {
    // zkmmEnglishLanguageName
    {"English", "French", "German", "Russian", "Spanish", "Portuguese (Brazilian)", "Simplified Chinese",
     "Traditional Chinese"},
    // zkmmNativeLanguageName
    {"English", "Français", "Deutsch", "Русский", "Español", "Português (Brasileiro)", "简体中文", "繁體中文"},
    // zkmmAbort
    {"Abort", "Interrompre", "Abbrechen", "Прервать", "Interrumpir", "Interromper", "中止", "中止"},
    // zkmmAborting
    {"Aborting...", "Interruption...", "Wird abgebrochen...", "Прерывание...", "Interrumpiendo...", "Interrompendo...",
     "正在中止...", "正在中止..."},
    // zkmmAccessingCamera
    {"Accessing camera at %s...", "Accès à la caméra sur %s...", "Zugriff auf Kamera unter %s...",
     "Подключение к камере %s...", "Accediendo a la cámara en %s...", "Acessando a câmera em %s...",
     "正在访问位于 %s 的摄像机...", "正在存取位於 %s 的攝影機..."},
    // zkmmSenderSent
    {"Sender sent:", "Envoyé par l'émetteur :", "Vom Sender gesendet:", "Отправлено отправителем:",
     "Enviado por el emisor:", "Enviado pelo emissor:", "发送方已发送:", "傳送端已傳送:"},
    // zkmmReceiverReceived
    {"Receiver received:", "Reçu par le récepteur :", "Vom Empfänger empfangen:", "Получено получателем:",
     "Recibido por el receptor:", "Recebido pelo receptor:", "接收方已接收:", "接收端已接收:"},
    // zkmmCameraReceived
    {"Camera received from host:", "Reçu par la caméra depuis l'hôte :", "Von der Kamera vom Host empfangen:",
     "Камера получила от узла:", "Recibido por la cámara desde el host:", "Recebido pela câmera do host:",
     "摄像机已从主机接收:", "攝影機已從主機接收:"},
    // zkmmNoVideo
    {"No Video", "Pas de vidéo", "Kein Video", "Нет видео", "Sin vídeo", "Sem vídeo", "无视频", "無視訊"},
    // zkmmWebCamera
    {"Web Camera", "Caméra Web", "Webcam", "Веб-камера", "Cámara web", "Câmera web", "网络摄像头", "網路攝影機"},
    // zkmmDesktop
    {"Desktop", "Bureau", "Desktop", "Рабочий стол", "Escritorio", "Área de trabalho", "桌面", "桌面"},
    // zkmmTotal
    {"total", "total", "gesamt", "всего", "total", "total", "总计", "總計"},
    // zkmm_dlg_OK
    {"OK", "OK", "OK", "ОК", "Aceptar", "OK", "确定", "確定"},
    // zkmm_dlg_Cancel
    {"Cancel", "Annuler", "Abbrechen", "Отмена", "Cancelar", "Cancelar", "取消", "取消"},
    // zkmm_dlg_Apply
    {"Apply", "Appliquer", "Übernehmen", "Применить", "Aplicar", "Aplicar", "应用", "套用"},
    // zkmm_dlg_Default
    {"&Default", "&Par défaut", "&Standard", "&По умолчанию", "&Predeterminado", "&Padrão", "默认值(&D)", "預設值(&D)"},
    // zkmm_wcd_Caption
    {"%s Properties", "Propriétés de %s", "Eigenschaften von %s", "Свойства: %s", "Propiedades de %s",
     "Propriedades de %s", "%s 属性", "%s 內容"},
    // zkmm_wcd_VideoProcAmp
    {"Video Processing Amplifier", "Amplificateur de traitement vidéo", "Videoverarbeitungsverstärker",
     "Усилитель обработки видео", "Amplificador de procesamiento de vídeo", "Amplificador de processamento de vídeo",
     "视频处理放大器", "視訊處理放大器"},
    // zkmm_wcd_CameraControl
    {"Camera Control", "Contrôle de la caméra", "Kamerasteuerung", "Управление камерой", "Control de la cámara",
     "Controle da câmera", "摄像机控制", "攝影機控制"},
    // zkmm_wcd_Auto
    {"Auto", "Auto", "Automatisch", "Авто", "Automático", "Automático", "自动", "自動"},
    // zkmm_wcd_Pan
    {"&Pan:", "&Panoramique :", "&Schwenken:", "&Панорама:", "&Panorámica:", "&Panorâmica:", "平移(&P):", "平移(&P):"},
    // zkmm_wcd_Tilt
    {"&Tilt:", "&Inclinaison :", "&Neigen:", "&Наклон:", "&Inclinación:", "&Inclinação:", "倾斜(&T):", "傾斜(&T):"},
    // zkmm_wcd_Roll
    {"&Roll:", "&Rotation :", "&Rollen:", "&Вращение:", "&Rotación:", "&Rotação:", "旋转(&R):", "旋轉(&R):"},
    // zkmm_wcd_Zoom
    {"&Zoom:", "&Zoom :", "&Zoom:", "&Масштаб:", "&Zoom:", "&Zoom:", "缩放(&Z):", "縮放(&Z):"},
    // zkmm_wcd_Exposure
    {"&Exposure:", "&Exposition :", "&Belichtung:", "&Экспозиция:", "&Exposición:", "&Exposição:", "曝光(&E):",
     "曝光(&E):"},
    // zkmm_wcd_Iris
    {"&Aperture (iris):", "&Ouverture (iris) :", "Blen&de (Iris):", "&Диафрагма (ирис):", "&Apertura (iris):",
     "&Abertura (íris):", "光圈(虹膜)(&A):", "光圈(虹膜)(&A):"},
    // zkmm_wcd_Focus
    {"&Focus:", "&Mise au point :", "&Fokus:", "&Фокус:", "&Enfoque:", "&Foco:", "焦点(&F):", "焦點(&F):"},
    // zkmm_wcd_Brightness
    {"&Brightness:", "&Luminosité :", "&Helligkeit:", "&Яркость:", "&Brillo:", "&Brilho:", "亮度(&B):", "亮度(&B):"},
    // zkmm_wcd_Contrast
    {"&Contrast:", "&Contraste :", "&Kontrast:", "&Контрастность:", "&Contraste:", "&Contraste:", "对比度(&C):",
     "對比(&C):"},
    // zkmm_wcd_Hue
    {"&Hue:", "&Teinte :", "&Farbton:", "&Оттенок:", "&Tono:", "&Matiz:", "色调(&H):", "色調(&H):"},
    // zkmm_wcd_Saturation
    {"&Saturation:", "&Saturation :", "&Sättigung:", "&Насыщенность:", "&Saturación:", "&Saturação:", "饱和度(&S):",
     "飽和度(&S):"},
    // zkmm_wcd_Sharpness
    {"Shar&pness:", "&Netteté :", "Schär&fe:", "&Резкость:", "&Nitidez:", "&Nitidez:", "清晰度(&P):", "銳利度(&P):"},
    // zkmm_wcd_Gamma
    {"&Gamma:", "&Gamma :", "&Gamma:", "&Гамма:", "&Gamma:", "&Gama:", "伽玛(&G):", "伽瑪(&G):"},
    // zkmm_wcd_ColorEnable
    {"Color &enable", "Couleur &activée", "&Farbe aktivieren", "&Цвет включён", "Color &habilitado", "&Cor ativada",
     "启用颜色(&E)", "啟用色彩(&E)"},
    // zkmm_wcd_WhiteBalance
    {"&White balance:", "&Balance des blancs :", "&Weißabgleich:", "&Баланс белого:", "Balance de &blancos:",
     "Balanço de &branco:", "白平衡(&W):", "白平衡(&W):"},
    // zkmm_wcd_BacklightCompensation
    {"&Backlight compensation:", "Compensation du contre-&jour :", "&Gegenlichtkompensation:",
     "Компенсация &встречного света:", "Compensación de &contraluz:", "Compensação de &luz de fundo:", "背光补偿(&B):",
     "背光補償(&B):"},
    // zkmm_wcd_Gain
    {"&Gain:", "&Gain :", "&Verstärkung:", "&Усиление:", "&Ganancia:", "&Ganho:", "增益(&G):", "增益(&G):"},
    // zkmm_ld_Caption
    {"Login", "Connexion", "Anmeldung", "Вход", "Inicio de sesión", "Entrar", "登录", "登入"},
    // zkmm_ld_Username
    {"&Username:", "Nom d'&utilisateur :", "&Benutzername:", "&Имя пользователя:", "Nombre de &usuario:",
     "Nome de &usuário:", "用户名(&U):", "使用者名稱(&U):"},
    // zkmm_ld_Password
    {"&Password:", "&Mot de passe :", "&Kennwort:", "&Пароль:", "&Contraseña:", "&Senha:", "密码(&P):", "密碼(&P):"},
};

// Length in bytes of the UTF-8 sequence that starts with Lead; 0 for a byte that cannot start one.
size_t Utf8SequenceLength(unsigned char Lead) {
    // Only the high bits of the lead byte are tested, from the shortest form up; the bytes that
    // follow are not examined here. For example 0xD0, which starts many Cyrillic letters, masks to
    // 0xC0 and gives 2.
    if (Lead < 0x80) return 1;
    if ((Lead & 0xE0) == 0xC0) return 2;
    if ((Lead & 0xF0) == 0xE0) return 3;
    if ((Lead & 0xF8) == 0xF0) return 4;
    // Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up end here. ZkMCutText depends on this
    // 0 to recognise a stray byte and still move forward.
    return 0;
}

}  // namespace

// Walks the text one sequence at a time, keeping a byte position and a separate count of UTF-16
// units, because the limit is in units while the cut is in bytes. With "aé😀" and MaxChars 3, "a"
// and "é" bring it to 2 units and 3 bytes; the emoji would make 4 units, so the result is "aé". A
// limit of 0 or an empty text gives "".
std::string ZkMCutText(std::string_view Text, size_t MaxChars) {
    size_t pos = 0;
    size_t chars = 0;
    while (pos < Text.size()) {
        size_t len = Utf8SequenceLength(static_cast<unsigned char>(Text[pos]));
        // This also covers a sequence cut off by the end of the text, so pos never passes
        // Text.size(). It must come before the unit count: a four-byte lead without its remaining
        // bytes then counts one unit, not two.
        if (len == 0 || pos + len > Text.size()) len = 1;  // a stray byte counts as one
        const size_t units = len == 4 ? 2 : 1;             // outside the basic plane: a pair
        // Tested before either counter moves, so a pair that would only half fit is left out whole
        // and the result may be one unit short of the limit.
        if (chars + units > MaxChars) break;
        chars += units;
        pos += len;
    }
    return std::string(Text.substr(0, pos));
}

// Searches the languages by range because their bases are not in enumeration order. For 2002 the
// ranges at 1000, 4000 and 3000 fail and the Russian one at 2000 matches, giving row 2, column 3,
// "Прервать". The bases lie at least 1000 apart and each range spans 40 numbers, so at most one
// language can match; keep that true when adding messages or languages.
std::string ZkMLoadString(uint32_t ResourceId) {
    for (int lang = 0; lang < ZkMLanguageCount; ++lang) {
        const uint32_t base = ZkMLanguageTable[lang].MessageBase;
        // The lower bound is checked first because the subtraction is unsigned and would wrap for
        // a smaller number. Each cell in range must hold a text: a row or column left out of the
        // table would be a null pointer, from which no std::string may be built.
        if (ResourceId >= base && ResourceId < base + ZkMMessageCount) return kMessages[ResourceId - base][lang];
    }
    // The shared texts are numbered from 65360, well above the last language range, which ends at
    // 8039, so neither set hides the other.
    return ZkLoadResString(ResourceId);
}

// The cut is applied to the raw text, with "%s" still in place, so a caller that fills in the
// placeholder can end up with a longer string. A MessageId of 40 or more falls between the
// language ranges, matches no shared text either, and gives "".
std::string ZkMGetMessage(TZkMLanguage Language, TZkMMessageId MessageId) {
    // The enumeration's underlying type is unsigned, so the upper bound alone keeps the table
    // index in range.
    if (Language >= ZkMLanguageCount) return std::string();
    return ZkMCutText(ZkMLoadString(ZkMLanguageTable[Language].MessageBase + MessageId), ZkMMaxMessageChars);
}

uint8_t ZkMGetCharset(TZkMLanguage Language) {
    // A result of 0 does not tell an unknown language from a known one, since English, French,
    // German, Spanish and Brazilian Portuguese also use 0.
    return Language < ZkMLanguageCount ? ZkMLanguageTable[Language].Charset : 0;
}

}  // namespace orbusta
