#pragma once
// The user texts of the three producers: start failures (as CaptureError) and device events.
// {code} is the sound server's error code as a signed decimal integer.

namespace velmora::capture::producerText {

// All system audio and one application.
inline constexpr const char* missingChunkHandler = "缺少音訊回呼";
// Only one application's audio can name nothing to capture.
inline constexpr const char* emptyTapConfiguration = "應用程式音訊設定為空，來源路由有誤";
inline constexpr const char* permissionCodeSuffix = "（錯誤碼 {}）";
inline constexpr const char* noDefaultOutput = "無法取得預設輸出裝置（{}）";
inline constexpr const char* newOutputDevice = "新輸出裝置";
inline constexpr const char* outputRebuildFailed = "輸出裝置變更後無法重建系統音訊擷取，請按「開始字幕」重新啟動。";
// The captured application quit: its processes ended and it left the sound server. As a start
// that finds it gone says.
inline constexpr const char* applicationEnded =
    "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。";

// Every producer.
inline constexpr const char* deviceStartFailed = "裝置啟動失敗（{}）";
// The sound server (PipeWire or PulseAudio) ended under a running capture: no device changed.
inline constexpr const char* audioServerLost =
    "與音訊伺服器的連線已中斷（音訊伺服器已停止或正在重新啟動），擷取已停止。音訊伺服器恢復後，請按「開始字幕」繼續。";
// The sound server stopped answering under a running capture (it is stopped or hung); said as a
// start that finds it so says it.
inline constexpr const char* audioServerNotAnswering =
    "音訊伺服器（PipeWire 或 "
    "PulseAudio）沒有回應，擷取已停止。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕"
    "」。";
// PipeWire's session manager runs but routes nothing to the capture (WirePlumber started again over
// a sink it cannot set up links no sound at all until the whole server starts again).
inline constexpr const char* sessionManagerRoutesNothing =
    "PipeWire 的工作階段管理程式 WirePlumber 正在執行，卻沒有把這個來源的聲音接到本 App（它重新啟動後可能無法再接上任何"
    "聲音），擷取已停止。請重新啟動 PipeWire（pipewire、pipewire-pulse 與 wireplumber 一起）後，再按「開始字幕」。";

// A chosen input device.
inline constexpr const char* chosenMicrophoneMissing = "選定的麥克風已不存在";
inline constexpr const char* chosenMicrophoneDisconnected =
    "選定的麥克風已中斷連線，擷取已停止。請重新接上或改選其他麥克風後，按「開始字幕」重新啟動。";

// The default microphone.
inline constexpr const char* noMicrophoneFormat = "無法取得麥克風輸入格式（可能無可用輸入裝置）";
inline constexpr const char* microphoneStartFailedPrefix = "麥克風擷取啟動失敗：";
inline constexpr const char* currentInputDevice = "目前輸入裝置";
inline constexpr const char* microphoneChangeFailed = "麥克風裝置變更後無法繼續擷取，請按「開始字幕」重新啟動。";
inline constexpr const char* noMicrophoneAvailable =
    "找不到可用的麥克風輸入裝置，擷取已停止。請接上或於系統設定選擇輸入裝置後，回到本 App 按「開始字幕」重新啟動。";

}  // namespace velmora::capture::producerText
