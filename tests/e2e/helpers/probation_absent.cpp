// The DLL a probation stand-in imports and the scenarios never install: that
// release cannot load.
extern "C" __declspec(dllexport) int probation_absent_function() { return 0; }
