# The public headers: what an application includes to use the components, and every header
# those include. Only these are installed, as include/orbusta/<folder>/... (see
# OrbustaInstall.cmake); the rest of the tree is the library's own. A public header includes
# only public headers and the standard library, never a development header of a library the
# runtime loads at run time (FFmpeg, GStreamer, libjpeg) or links privately (TurboJPEG, libpng,
# FreeType, ALSA, zlib). tests/install/install-test.sh checks both on the installed tree.
set(ORBUSTA_PUBLIC_HEADERS
  # The components.
  camera/MZkCamera.h                      # TZkCamera
  camera/MZkCamSound.h                    # TZkCamSound
  viewers/MZkCamView.h                    # TZkCamView
  engines/MZkCamRecorder.h                # TZkCamRecorder and its encoding parameters
  streaming/sender/MZkSender.h            # TZkSender
  streaming/receiver/MZkReceiver.h        # TZkReceiver
  audio/MZkMicrophone.h                   # TZkMicrophone
  audio/MZkAudioOutput.h                  # the audio output base
  audio/MZkAudioViewer.h                  # the audio level viewer base
  audio/MZkMicrophoneView.h               # TZkMicrophoneView
  audio/MZkAudioPlayer.h                  # TZkAudioPlayer
  ipcam/stream/MZkLogon.h                 # the login form, answered through SetModalAnswer
  ipcam/stream/MZkIPCamList.h             # IP-camera models, URL templates, PrepareURL
  engines/MZkFFmpeg.h                     # IsSupportedFFmpeg, where FFmpeg is loaded from
  engines/MZkFFmpegLists.h                # what the loaded FFmpeg can do, as lists for controls
  engines/MZkGStreamer.h                  # IsSupportedGStreamer, where GStreamer is loaded from
  engines/MZkGSTTypes.h                   # the GStreamer worker's kinds, formats and events
  engines/MZkGSTObject.h                  # TZkMGstreamer, the GStreamer pipeline worker
  engines/MZkGSTLaunch.h                  # launch descriptions of the GStreamer worker
  engines/MZkGError.h                     # the GStreamer worker's error codes and texts

  # Property types, events and option objects of the components.
  foundation/base/MZkType.h
  foundation/base/MZkTypeOptions.h
  foundation/base/MZkTypePosting.h
  foundation/base/MZkTypeUtils.h
  foundation/base/MZkGUIDFuncs.h          # GUID text forms
  foundation/base/MZkLocalize.h
  foundation/base/MZkStr.h
  foundation/net/MZkTypeNet.h
  foundation/net/MZkHeaderPack.h
  foundation/net/MZkSocket.h
  foundation/imaging/MZkFuncImg.h         # motion detector settings
  foundation/imaging/MZkImg.h
  foundation/imaging/MZkJpegScan.h
  camera/MZkCameraOptions.h               # GStreamer and FFmpeg options
  camera/MZkCameraParameters.h            # the IP-camera settings tree
  camera/MZkCameraUsers.h                 # the IP-camera user accounts
  camera/MZkCamControl.h                  # the IP-camera control layer the camera calls
  camera/MZkSearchAnimation.h             # the search animations and their position counters
  foundation/net/MZkInetSettings.h        # the HTTP client's presets and process-wide settings
  streaming/wire/MZkCmd.h                 # commands between sender and receiver
  streaming/wire/MZkConnectionProp.h      # connection option groups
  streaming/wire/MZkStreamFuncs.h
  streaming/sender/MZkSenderOptions.h
  audio/MZkAudioDeviceCollection.h        # the microphone's and outputs' device lists
  audio/MZkPlaySound.h                    # the receiver's and the audio player's playback

  # Frames, media-source bases and the intake interfaces through which sources feed consumers.
  foundation/imaging/MZkBitmap.h
  foundation/imaging/MZkBitmapVcl.h
  foundation/imaging/MZkCustomBitmap.h
  foundation/imaging/MZkWavelet.h         # the HWL codec object and HWL files
  foundation/imaging/MZkWaveFuncs.h
  foundation/media/MZkMediaSource.h
  foundation/media/MZkMediaConsumers.h
  foundation/media/MZkTypesThreads.h
  foundation/media/MZkConsumerRegistry.h
  foundation/media/MZkFrameDelivery.h
  foundation/media/MZkFramePool.h
  foundation/media/MZkPipelineStage.h
  audio/MZkAudioSourceWithOutput.h

  # Threads and messages the components' signatures use.
  foundation/base/MZkThreadBase.h
  foundation/base/MZkMessages.h

  # Workers the component headers name as members or bases (included by them, so public).
  camera/MZkCamStreamWorker.h
  camera/MZkThreads.h
  streaming/sender/MZkSenderThread.h
  streaming/sender/MZkImageInfo.h
  streaming/sender/MZkMediaSources.h
  streaming/receiver/MZkCustomReceiver.h
  streaming/receiver/MZkMultiThreads.h
  streaming/receiver/MZkReceiverPackets.h
  streaming/receiver/MZkReceiverThread.h
  streaming/receiver/MZkSocketList.h

  # The platform stand-ins of those signatures, the application loop and the log sink.
  platform/rtl/Log.h
  platform/rtl/Classes.h
  platform/rtl/Collections.h
  platform/rtl/DynLibs.h
  platform/rtl/Guid.h
  platform/rtl/Sets.h
  platform/rtl/Streams.h
  platform/rtl/StringList.h
  platform/rtl/SysExceptions.h
  platform/rtl/SysUtils.h
  platform/rtl/ThreadSafety.h
  platform/rtl/Types.h
  platform/vcl/Forms.h
  platform/vcl/Colors.h
  platform/vcl/Controls.h
  platform/vcl/Cursors.h
  platform/vcl/ExtCtrls.h
  platform/vcl/Graphics.h
  platform/vcl/SyncObjs.h
  platform/vcl/Thread.h
  platform/net/NameLookup.h
  platform/net/Sockets.h
  platform/winmm/TimerQueue.h
  platform/winmm/VirtualOutput.h
  platform/winmm/WaveDevice.h
  platform/winmm/WaveDevices.h
)
