// Entry point of the Velmora application. The windows and services are wired in later; for now
// the process only proves that it starts and exits cleanly.
int main()
{
    return 0;
}
