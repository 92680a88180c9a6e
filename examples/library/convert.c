/* A small program on the midi0 library: converts IN into the format-0 file
   OUT, as `midi0 IN OUT [--max | --metadata SETTINGS]` does. The library
   works in memory; reading and writing the files is this program's part.

     convert IN OUT [--max | --metadata SETTINGS] */
#include <midi0.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads a whole file into a new buffer; NULL (with a message) on failure. */
static unsigned char* read_file(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    unsigned char* data = NULL;
    size_t used = 0, capacity = 0;
    if (!file) {
        perror(path);
        return NULL;
    }
    for (;;) {
        if (used == capacity) {
            unsigned char* grown;
            capacity = capacity ? capacity * 2 : 65536;
            grown = realloc(data, capacity);
            if (!grown)
                break;
            data = grown;
        }
        used += fread(data + used, 1, capacity - used, file);
        if (used < capacity) {
            if (ferror(file))
                break;
            fclose(file);
            *size = used;
            return data;
        }
    }
    perror(path);
    free(data);
    fclose(file);
    return NULL;
}

static int write_file(const char* path, const unsigned char* data, size_t size)
{
    FILE* file = fopen(path, "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        perror(path);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv)
{
    enum midi0_adjustment adjustment = MIDI0_PLAIN;
    unsigned char *input, *output = NULL, *settings = NULL;
    size_t input_size, output_size = 0, settings_size = 0;
    char* message = NULL;
    int failed;

    if (argc == 4 && strcmp(argv[3], "--max") == 0) {
        adjustment = MIDI0_MAX;
    } else if (argc == 5 && strcmp(argv[3], "--metadata") == 0) {
        adjustment = MIDI0_SETTINGS;
        settings = read_file(argv[4], &settings_size);
        if (!settings)
            return 1;
    } else if (argc != 3) {
        fprintf(stderr, "usage: %s IN OUT [--max | --metadata SETTINGS] (midi0 %s)\n", argv[0],
                midi0_version());
        return 2;
    }
    input = read_file(argv[1], &input_size);
    if (!input)
        return 1;
    failed = midi0_convert(input, input_size, adjustment, (const char*)settings, settings_size,
                           &output, &output_size, &message);
    if (failed)
        fprintf(stderr, "%s\n", message ? message : "out of memory");
    else
        failed = !write_file(argv[2], output, output_size);
    midi0_free(output);
    midi0_free(message);
    free(settings);
    free(input);
    return failed ? 1 : 0;
}
