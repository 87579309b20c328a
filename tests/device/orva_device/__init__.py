"""Simulated ORVA device (web server with Digest guard, TFTP client, flash)
for the wizard's tests; started through tests/device/orva_device.py."""
