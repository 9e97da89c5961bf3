#!/bin/sh
# Queues the PDF files given as arguments in Vantrim with the settings <NAME>.
exec <VANTRIM> --process --using <NAME> -- "$@"
