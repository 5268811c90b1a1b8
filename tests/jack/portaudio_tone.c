/* A PortAudio program on its JACK host API: plays a 1 kHz tone of amplitude 0.25 on both
 * channels of the JACK host API's default output, the given seconds' worth of frames (default
 * 1), and ends once the stream has played them. Exit status 0 when the stream played, 1 with
 * the reason on standard error otherwise. */

#include <math.h>
#include <portaudio.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    double rate;
    unsigned long frame;
    unsigned long frames;  /* to play */
} Tone;

static int play(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                PaStreamCallbackFlags flags, void* user) {
    (void)in;
    (void)time;
    (void)flags;
    Tone* tone = user;
    float* samples = out;
    for (unsigned long k = 0; k < frames; ++k) {
        float v = 0.0f;
        if (tone->frame < tone->frames)
            v = (float)(0.25 * sin(2.0 * M_PI * 1000.0 * (double)tone->frame++ / tone->rate));
        samples[2 * k] = v;
        samples[2 * k + 1] = v;
    }
    return tone->frame < tone->frames ? paContinue : paComplete;
}

static int fail(const char* what, PaError error) {
    fprintf(stderr, "portaudio_tone: %s: %s\n", what, Pa_GetErrorText(error));
    Pa_Terminate();
    return 1;
}

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    PaError error = Pa_Initialize();
    if (error != paNoError) return fail("initialise", error);
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    if (api < 0) return fail("the JACK host API", api);
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (info == NULL || info->defaultOutputDevice < 0) return fail("the JACK host API's output", paDeviceUnavailable);
    const PaDeviceInfo* device = Pa_GetDeviceInfo(info->defaultOutputDevice);
    PaStreamParameters output = {info->defaultOutputDevice, 2, paFloat32, device->defaultLowOutputLatency, NULL};
    Tone tone = {device->defaultSampleRate, 0, (unsigned long)(seconds * device->defaultSampleRate)};
    PaStream* stream = NULL;
    error = Pa_OpenStream(&stream, NULL, &output, tone.rate, paFramesPerBufferUnspecified, paNoFlag, play, &tone);
    if (error != paNoError) return fail("open", error);
    error = Pa_StartStream(stream);
    if (error != paNoError) return fail("start", error);
    /* PortAudio ends the stream once the callback said it is complete and the rest played. */
    for (int waited = 0; Pa_IsStreamActive(stream) == 1 && waited < 10000 + seconds * 1000; waited += 10)
        Pa_Sleep(10);
    error = Pa_StopStream(stream);
    if (error != paNoError) return fail("stop", error);
    Pa_CloseStream(stream);
    // The device's record belongs to PortAudio until it ends.
    printf("played %lu frames at %.0f Hz on %s\n", tone.frame, tone.rate, device->name);
    Pa_Terminate();
    return 0;
}
