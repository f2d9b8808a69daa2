// Entry point of the quorvane tunnel client.
int main() { return 0; }
