#include <cstdio>

int main()
{
    std::puts("Avisora: the window is not built yet.");
    return 0;
}
